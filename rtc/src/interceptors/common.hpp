// Small pieces the standard interceptors share.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <span>

#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::rtc::interceptors {

// Turns 16-bit sequence numbers into a monotonic 64-bit count: each number is
// placed within 32767 of the newest seen so far.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t seq) {
    std::int64_t value = peek(seq);
    if (!newest_ || value > *newest_) newest_ = value;
    return value;
  }
  // Where `seq` would land, without moving the newest.
  std::int64_t peek(std::uint16_t seq) const {
    if (!newest_) return seq;
    auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*newest_)));
    return *newest_ + diff;
  }
  std::optional<std::int64_t> newest() const { return newest_; }
  void reset() { newest_.reset(); }

 private:
  std::optional<std::int64_t> newest_;
};

// SSRC -> the id of the transport-wide sequence-number extension.
using TransportWideIds = std::map<std::uint32_t, std::uint8_t>;
// Remembers the stream when it negotiated the extension with a usable id.
void bind_transport_wide(TransportWideIds& ids, const StreamInfo& info);
// The transport-wide sequence number an RTP packet of a remembered stream
// carries; none for other packets.
std::optional<std::uint16_t> transport_wide_sequence(const TransportWideIds& ids, std::span<const std::uint8_t> packet);

// An SSRC for the RTCP an interceptor sends on its own behalf.
std::uint32_t random_ssrc();

// One RTCP datagram made of `packets`, entering the chain at `instant`; none
// when a packet does not fit its wire form (logged).
std::optional<ChainMessage> rtcp_message(std::span<const rtcp::Packet> packets, MediaInstant instant);

inline std::int64_t micros(MediaClock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace tolvexan::rtc::interceptors
