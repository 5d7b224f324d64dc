// The data-channel control message parser on arbitrary bytes; an OPEN it
// accepts must serialize back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc_impl/dcep/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dcep = tolvexan::rtc::dcep;
  auto parsed = dcep::parse(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  if (const auto* open = std::get_if<dcep::Open>(&*parsed)) {
    auto bytes = dcep::serialize(*open);
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  }
  return 0;
}
