// Sorting datagrams of one ICE transport by their first byte (RFC 7983).
#pragma once

#include <cstdint>
#include <span>

namespace tolvexan::rtc {

enum class PacketKind { stun, dtls, rtp, rtcp, unknown };

inline PacketKind classify(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::unknown;
  std::uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::stun;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 128 && b <= 191) {
    // RTCP packet types 192..223 sit in the second byte (RFC 5761).
    if (datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223) return PacketKind::rtcp;
    return PacketKind::rtp;
  }
  return PacketKind::unknown;
}

}  // namespace tolvexan::rtc
