#include "rtc_impl/interceptors/common.hpp"

#include <random>

#include "base/log.hpp"

namespace tolvexan::rtc::interceptors {

std::uint32_t random_ssrc() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> any(1, 0xFFFFFFFFu);
  return any(device);
}

std::optional<ChainMessage> rtcp_message(std::span<const rtcp::Packet> packets, MediaInstant instant) {
  auto bytes = rtcp::serialize_compound(packets);
  if (!bytes) {
    TVX_WARN("tolvexan_rtc::interceptor", "RTCP not sent: {}", bytes.error().to_string());
    return std::nullopt;
  }
  ChainMessage m;
  m.kind = MessageKind::rtcp;
  m.bytes = std::move(*bytes);
  m.instant = instant;
  return m;
}

}  // namespace tolvexan::rtc::interceptors
