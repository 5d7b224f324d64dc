/*
 * Helpers for interceptors: drawing an SSRC, wrapping RTCP packets in a chain message, and finding
 * the transport-wide sequence number of an RTP packet. The last needs the stream to have been
 * bound first, as the extension's id is looked up by SSRC.
 */
#include "rtc_impl/interceptors/common.hpp"

#include <random>

#include "base/log.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

std::uint32_t random_ssrc() {
  std::random_device device;
  // Starts at 1 because 0 stands for "no SSRC yet" in the track types.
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

void bind_transport_wide(TransportWideIds& ids, const StreamInfo& info) {
  auto id = info.extension_id(kTransportWideSequenceUri);
  // The range check comes before the narrowing cast: 256 would otherwise be stored as 0.
  if (id && *id >= 1 && *id <= 255) ids[info.ssrc] = static_cast<std::uint8_t>(*id);
}

std::optional<std::uint16_t> transport_wide_sequence(const TransportWideIds& ids, std::span<const std::uint8_t> packet) {
  if (ids.empty()) return std::nullopt;
  auto view = RtpView::parse(packet);
  if (!view) return std::nullopt;
  auto it = ids.find(view->ssrc());
  if (it == ids.end()) return std::nullopt;
  auto ext = view->extension(it->second);
  // The value must be exactly two bytes, high byte first: 0x01 0x02 gives 258.
  if (!ext || ext->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
}

}  // namespace tolvexan::rtc::interceptors
