// The SDP parser on arbitrary text; a parsed description must write back
// into text that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolvexan/rtc/description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvexan::rtc::sdp_fingerprint(text);
  auto parsed = tolvexan::rtc::Description::parse(text, tolvexan::rtc::SdpType::offer);
  if (!parsed) return 0;
  auto again = tolvexan::rtc::Description::parse(parsed->to_sdp(), tolvexan::rtc::SdpType::offer);
  if (!again) std::abort();
  return 0;
}
