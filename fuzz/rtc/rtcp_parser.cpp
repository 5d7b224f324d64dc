// The RTCP compound parser on arbitrary bytes; whatever it accepts must
// serialize and parse back to the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tolvexan/rtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rtcp = tolvexan::rtc::rtcp;
  auto parsed = rtcp::parse_compound(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  auto bytes = rtcp::serialize_compound(*parsed);
  if (!bytes) std::abort();
  auto again = rtcp::parse_compound(*bytes);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
