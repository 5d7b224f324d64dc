/*
 * Parses RTP packets and joins them into Annex-B access units. push widens the 16-bit sequence
 * number, finds where a first unit may start and stores the packet by key; pop_frames then walks
 * the stored run from next_ and hands each finished unit to write_unit, or waits at a gap and
 * finally gives it up. The stored packets, their byte count and the walk position have to change
 * together, and nothing here locks them, so calls must not overlap.
 */
#include "viewer/assemble.hpp"

namespace tolvexan::viewer {

namespace {

constexpr std::uint64_t wrap = 65536;

// The mask drops the three header bits above the type and also bit 1, so types 5 (IDR slice) and 7
// (SPS) both match: 0x65 and 0x67 each give 5, while a PPS, 0x68, gives 8.
bool is_key_nal(std::uint8_t b0) { return (b0 & 0x1D) == 5; }

void append_start_code(std::vector<std::uint8_t>& out) {
  static constexpr std::uint8_t code[4] = {0, 0, 0, 1};
  out.insert(out.end(), code, code + 4);
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Result<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return Error("RTP packet shorter than its header", "rtp");
  if ((b[0] >> 6) != 2) return Error("RTP packet of another version", "rtp");
  bool padding = (b[0] & 0x20) != 0;
  bool extension = (b[0] & 0x10) != 0;
  // The low four bits count 4-byte CSRC entries, so the payload starts between byte 12 and byte
  // 72. The offset is compared with the size before anything is read there.
  std::size_t offset = 12 + 4u * (b[0] & 0x0F);
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.sequence = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  p.timestamp = std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
  p.ssrc = std::uint32_t{b[8]} << 24 | std::uint32_t{b[9]} << 16 | std::uint32_t{b[10]} << 8 | b[11];
  if (offset > b.size()) return Error("RTP packet cut inside its CSRC list", "rtp");
  if (extension) {
    if (offset + 4 > b.size()) return Error("RTP packet cut inside its header extension", "rtp");
    // The length counts 32-bit words after the extension's own 4-byte header: a value of 2 moves
    // the offset by 12.
    std::size_t words = std::size_t{b[offset + 2]} << 8 | b[offset + 3];
    offset += 4 + 4 * words;
    if (offset > b.size()) return Error("RTP packet cut inside its header extension", "rtp");
  }
  std::size_t end = b.size();
  if (padding) {
    // The last byte counts the padding including itself, so zero is invalid. Padding may fill all
    // that follows the headers; the payload is then empty, which pop_frames steps over.
    std::size_t pad = b.back();
    if (pad == 0 || pad > end - offset) return Error("RTP packet with invalid padding", "rtp");
    end -= pad;
  }
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

std::uint64_t FrameAssembler::unwrap(std::uint16_t seq) {
  if (!highest_) {
    // Starting at 2^32 leaves room below, so subtracting a wrap cannot underflow for a late
    // packet.
    std::uint64_t first = (std::uint64_t{1} << 32) + seq;
    highest_ = first;
    return first;
  }
  std::uint64_t h = *highest_;
  // The number is tried in the highest key's block of 65536 and in the blocks on either side, and
  // the nearest wins. With a highest key ending in 65534, sequence 1 is 65533 away in the same
  // block but only 3 away in the next, so it counts as newer.
  std::uint64_t j = (h & ~std::uint64_t{0xFFFF}) + seq;
  // Candidates in ascending order, so a tie keeps the lower one.
  std::uint64_t best = j - wrap;
  for (std::uint64_t c : {j, j + wrap}) {
    if (distance(c, h) < distance(best, h)) best = c;
  }
  // The reference only moves forward; a late packet must not pull it back.
  if (best > h) highest_ = best;
  return best;
}

std::vector<AssembledFrame> FrameAssembler::push(RtpPacket packet, Clock::time_point now) {
  std::uint64_t f = unwrap(packet.sequence);
  // Keys below next_ belong to units already written or given up, so a late packet for them is
  // dropped.
  if (next_ && f < *next_) return {};
  if (!next_) {
    const auto& pl = packet.payload;
    bool can_start = false;
    if (!pl.empty() && abandoned_timestamp_ != packet.timestamp) {
      unsigned t = pl[0] & 0x1F;
      // A unit can begin with a whole NAL unit (1 to 23), an aggregate (24) or the fragment (28)
      // that has its start bit set. Any other packet is from the middle of something whose
      // beginning was not received.
      can_start = (t >= 1 && t <= 24) || (t == 28 && pl.size() >= 2 && (pl[1] & 0x80) != 0);
    }
    if (!can_start) {
      // The marker ends the unit being passed over, so the next key is a sure start, and the
      // abandoned timestamp has done its work.
      if (packet.marker) {
        next_ = f + 1;
        abandoned_timestamp_.reset();
      }
      return {};
    }
    next_ = f;
    abandoned_timestamp_.reset();
  }
  auto [at, inserted] = packets_.try_emplace(f);
  if (!inserted) {
    // A duplicate replaces the stored packet; a walk over it is redone
    // only when it could end the unit there.
    held_bytes_ -= at->second.payload.size();
    if (walked_ && f >= walked_->start && f <= walked_->key &&
        (packet.marker || packet.timestamp != walked_->timestamp || packet.payload.empty()))
      walked_.reset();
  }
  // The size is added before the move, which would leave the payload empty.
  held_bytes_ += packet.payload.size();
  at->second = std::move(packet);
  return pop_frames(now);
}

void FrameAssembler::erase_range(std::map<std::uint64_t, RtpPacket>::iterator first,
                                 std::map<std::uint64_t, RtpPacket>::iterator last) {
  for (auto p = first; p != last; ++p) held_bytes_ -= p->second.payload.size();
  packets_.erase(first, last);
  // The remembered walk may end on a packet that has just gone.
  walked_.reset();
}

std::vector<AssembledFrame> FrameAssembler::pop_frames(Clock::time_point now) {
  std::vector<AssembledFrame> out;
  // Shared with write_unit, so one call reports at most one UnitLost however many units it drops.
  bool lost_emitted = false;
  auto emit_lost = [&] {
    if (!lost_emitted) {
      out.emplace_back(UnitLost{});
      lost_emitted = true;
    }
  };
  while (next_) {
    const std::uint64_t start = *next_;
    if (walked_ && walked_->start != start) walked_.reset();
    auto it = packets_.find(start);
    if (it != packets_.end() && it->second.payload.empty()) {
      // Padding only (a sender's bandwidth probe): it takes a sequence
      // number and carries nothing, so the next unit starts after it.
      erase_range(it, std::next(it));
      next_ = start + 1;
      continue;
    }
    std::optional<std::uint64_t> last;  // the unit's last key
    std::uint64_t missing = start;
    if (it != packets_.end()) {
      std::uint32_t ts = it->second.timestamp;
      std::uint64_t key = start;
      // Continues from the last key reached in an earlier call. If that key is no longer stored,
      // the walk begins again at the start.
      if (walked_) {
        if (auto resumed = packets_.find(walked_->key); resumed != packets_.end()) {
          it = resumed;
          key = walked_->key;
          ts = walked_->timestamp;
        }
      }
      for (;;) {
        if (it->second.marker && it->second.timestamp == ts) {
          last = key;
          break;
        }
        auto nx = std::next(it);
        // A hole in the keys stops the walk. With 10 and 12 held and no marker on 10, missing
        // becomes 11.
        if (nx == packets_.end() || nx->first != key + 1) {
          missing = key + 1;
          walked_ = Walked{start, key, ts};
          break;
        }
        // A new timestamp on the very next key ends the unit even without a marker.
        if (nx->second.timestamp != ts) {
          last = key;
          break;
        }
        it = nx;
        ++key;
      }
    }

    if (last) {
      wait_start_.reset();
      std::vector<RtpPacket> unit;
      unit.reserve(static_cast<std::size_t>(*last - start + 1));
      auto first = packets_.find(start);
      auto end = packets_.upper_bound(*last);
      for (auto p = first; p != end; ++p) {
        held_bytes_ -= p->second.payload.size();
        unit.push_back(std::move(p->second));
      }
      packets_.erase(first, end);
      walked_.reset();
      next_ = *last + 1;
      write_unit(unit, out, lost_emitted);
      continue;
    }

    // Either limit cuts the wait short, so the held packets do not keep growing while a gap is
    // awaited.
    const bool over_limits = packets_.size() >= max_held || held_bytes_ > max_unit_bytes;
    // Gap at `missing`.
    if (packets_.upper_bound(missing) == packets_.end()) {
      wait_start_.reset();
      if (!over_limits) return out;
      // Everything held is one unit that has not ended and has grown past
      // the limits: abandon it, and the rest of it when it comes.
      abandoned_timestamp_ = packets_.begin()->second.timestamp;
      lost_ += packets_.size();
      erase_range(packets_.begin(), packets_.end());
      next_.reset();
      need_keyframe_ = true;
      emit_lost();
      return out;
    }
    if (!wait_start_) wait_start_ = now;
    // A time earlier than the start of the wait counts as no time passed.
    auto elapsed = now > *wait_start_ ? now - *wait_start_ : Clock::duration::zero();
    if (elapsed < max_wait && !over_limits) return out;

    wait_start_.reset();
    // The first marker still held shows where a later unit can begin. If 11 is missing and 12 has
    // the marker, a start of 10 gives three lost numbers and next_ becomes 13. Had the missing
    // packet carried a marker itself, two units go together.
    auto marked = packets_.end();
    for (auto p = packets_.lower_bound(start); p != packets_.end(); ++p) {
      if (p->second.marker) {
        marked = p;
        break;
      }
    }
    need_keyframe_ = true;
    emit_lost();
    if (marked != packets_.end()) {
      std::uint64_t k = marked->first;
      erase_range(packets_.begin(), std::next(marked));
      lost_ += k + 1 - start;
      next_ = k + 1;
      continue;
    }
    // Without a marker there is no known boundary, so everything held is dropped and push looks
    // for a new start.
    lost_ += packets_.size();
    erase_range(packets_.begin(), packets_.end());
    next_.reset();
    return out;
  }
  return out;
}

// Handles whole NAL units, aggregates and fragments; any other payload type abandons the unit,
// because a picture with a piece left out is not to reach the decoder.
void FrameAssembler::write_unit(std::vector<RtpPacket>& unit, std::vector<AssembledFrame>& out, bool& lost_emitted) {
  auto abandon = [&] {
    lost_ += unit.size();
    need_keyframe_ = true;
    if (!lost_emitted) {
      out.emplace_back(UnitLost{});
      lost_emitted = true;
    }
  };
  std::size_t reserve = 0;
  for (const auto& p : unit) reserve += p.payload.size() + 8;
  std::vector<std::uint8_t> data;
  data.reserve(reserve);
  bool keyframe = false;
  std::vector<std::uint8_t> fu;
  bool fu_open = false;

  for (const auto& p : unit) {
    const auto& pl = p.payload;
    if (pl.size() < 2) continue;
    const std::uint8_t b0 = pl[0];
    const unsigned t = b0 & 0x1F;
    if (t >= 1 && t <= 23) {
      append_start_code(data);
      data.insert(data.end(), pl.begin(), pl.end());
      keyframe = keyframe || is_key_nal(b0);
    } else if (t == 28) {
      const std::uint8_t h = pl[1];
      if (h & 0x80) {
        fu.clear();
        // Rebuilds the NAL header from the type in the fragment header and the top three bits of
        // the indicator: 0x7C with 0x85 gives 0x65, an IDR slice.
        fu.push_back(static_cast<std::uint8_t>((h & 0x1F) | (b0 & 0xE0)));
        fu_open = true;
      } else if (!fu_open) {
        return abandon();
      }
      fu.insert(fu.end(), pl.begin() + 2, pl.end());
      if (h & 0x40) {
        append_start_code(data);
        data.insert(data.end(), fu.begin(), fu.end());
        keyframe = keyframe || is_key_nal(fu[0]);
        fu.clear();
        fu_open = false;
      }
    } else if (t == 24) {
      std::size_t at = 1;
      // The position never passes the payload's end, so the subtraction cannot wrap. A single byte
      // left over is ignored.
      while (pl.size() - at >= 2) {
        std::size_t size = std::size_t{pl[at]} << 8 | pl[at + 1];
        at += 2;
        // An empty entry is refused too, since its first byte is read below as a NAL header.
        if (size == 0 || size > pl.size() - at) return abandon();
        append_start_code(data);
        data.insert(data.end(), pl.begin() + static_cast<std::ptrdiff_t>(at),
                    pl.begin() + static_cast<std::ptrdiff_t>(at + size));
        keyframe = keyframe || is_key_nal(pl[at]);
        at += size;
      }
    } else {
      return abandon();
    }
  }
  if (fu_open || data.empty() || data.size() > max_unit_bytes) return abandon();
  // After a loss, whole units without a keyframe are counted as lost and dropped without another
  // UnitLost.
  if (need_keyframe_ && !keyframe) {
    lost_ += unit.size();
    return;
  }
  need_keyframe_ = false;
  out.emplace_back(AssembledUnit{std::move(data), unit.front().timestamp, keyframe});
}

}  // namespace tolvexan::viewer
