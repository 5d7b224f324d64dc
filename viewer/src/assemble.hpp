// Turns the RTP packets of the H.264 track into Annex-B access units:
// reordering by sequence number, a bounded wait for missing packets, loss
// reports and keyframe gating after a loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::viewer {

struct RtpPacket {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  std::vector<std::uint8_t> payload;  // header, CSRCs, extension and padding removed
};

// Reads the fixed RTP header (with CSRCs, header extension and padding) of
// one packet.
Result<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> bytes);

struct AssembledUnit {
  std::vector<std::uint8_t> data;  // NAL units, each after 00 00 00 01
  std::uint32_t timestamp = 0;     // of the unit's first packet
  bool keyframe = false;
  // Let go when the unit is: what it counts against the decoder's backlog.
  std::shared_ptr<const void> hold = {};
};
struct UnitLost {};
using AssembledFrame = std::variant<AssembledUnit, UnitLost>;

class FrameAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds max_wait{350};
  static constexpr std::size_t max_held = 4096;
  // Bytes held back, and so the largest unit written: far above any real
  // picture, far below what the decoder's sizes can count.
  static constexpr std::size_t max_unit_bytes = 8u << 20;

  std::vector<AssembledFrame> push(RtpPacket packet, Clock::time_point now);
  // Emits every complete unit and gives a gap up once it was awaited long
  // enough. Called on a tick too, so a gap ends without new packets.
  std::vector<AssembledFrame> pop_frames(Clock::time_point now);

  // Packets (and sequence numbers) dropped so far; never reset.
  std::uint64_t lost() const { return lost_; }
  bool need_keyframe() const { return need_keyframe_; }
  std::size_t held() const { return packets_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  std::uint64_t unwrap(std::uint16_t seq);
  // Writes the unit [first, last] (removed from the map by the caller).
  void write_unit(std::vector<RtpPacket>& unit, std::vector<AssembledFrame>& out, bool& lost_emitted);

  std::optional<std::uint64_t> highest_;
  std::optional<std::uint64_t> next_;
  std::optional<Clock::time_point> wait_start_;
  // Takes [first, last) out of the map, keeping the byte count.
  void erase_range(std::map<std::uint64_t, RtpPacket>::iterator first,
                   std::map<std::uint64_t, RtpPacket>::iterator last);

  std::map<std::uint64_t, RtpPacket> packets_;
  std::size_t held_bytes_ = 0;
  // How far a unit without its end has been walked already, so that each
  // packet added to it costs one step, not a walk from its start.
  struct Walked {
    std::uint64_t start;
    std::uint64_t key;  // the last key walked; every key from start is present
    std::uint32_t timestamp;
  };
  std::optional<Walked> walked_;
  // The timestamp of a unit abandoned for its size: the rest of it never
  // starts a unit.
  std::optional<std::uint32_t> abandoned_timestamp_;
  std::uint64_t lost_ = 0;
  bool need_keyframe_ = true;
};

}  // namespace tolvexan::viewer
