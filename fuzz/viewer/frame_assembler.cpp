// Feeds the frame assembler a stream of packets decoded from the input and
// checks what it must always hold: at most one Lost item per call, frames in
// Annex-B form, a loss count that never falls, a bounded hold-back.
//
// Input: records of [flags][seq hi][seq lo][ts step][len][payload...];
// flags bit 0 is the marker, bits 1..7 the time step in 10 ms units.
// A record whose flags are 0xFF is [0xFF][count hi][count lo][size hi][size lo]
// instead: count packets that follow the last one with its timestamp, no
// marker, and a payload of size bytes that begins as the last one's did, so
// that short inputs reach the packet and byte limits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "viewer/assemble.hpp"

using tolvexan::viewer::AssembledUnit;
using tolvexan::viewer::FrameAssembler;
using tolvexan::viewer::RtpPacket;
using tolvexan::viewer::UnitLost;

namespace {

void check(const std::vector<tolvexan::viewer::AssembledFrame>& items, std::uint64_t& lost, const FrameAssembler& a) {
  int lost_items = 0;
  for (const auto& item : items) {
    if (std::holds_alternative<UnitLost>(item)) {
      ++lost_items;
      continue;
    }
    const auto& u = std::get<AssembledUnit>(item);
    if (u.data.size() < 5 || u.data[0] != 0 || u.data[1] != 0 || u.data[2] != 0 || u.data[3] != 1) std::abort();
    if (u.data.size() > FrameAssembler::max_unit_bytes) std::abort();
  }
  if (lost_items > 1) std::abort();
  if (a.lost() < lost) std::abort();
  if (a.held() > FrameAssembler::max_held) std::abort();
  if (a.held_bytes() > FrameAssembler::max_unit_bytes + 65536) std::abort();
  lost = a.lost();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameAssembler assembler;
  FrameAssembler::Clock::time_point now{};
  std::uint32_t timestamp = 0;
  std::uint64_t lost = 0;
  std::size_t at = 0;
  RtpPacket last;
  std::size_t repeat_budget = 2 * FrameAssembler::max_held;
  std::size_t byte_budget = 2 * FrameAssembler::max_unit_bytes;
  while (size - at >= 5) {
    std::uint8_t flags = data[at];
    if (flags == 0xFF) {
      unsigned count = data[at + 1] << 8 | data[at + 2];
      std::size_t bytes = std::size_t{data[at + 3]} << 8 | data[at + 4];
      at += 5;
      std::vector<std::uint8_t> payload(bytes, 0x5A);
      for (std::size_t i = 0; i < bytes && i < last.payload.size() && i < 2; ++i) payload[i] = last.payload[i];
      // Enough to pass both limits once per input, little more: the run
      // stays quick.
      count = std::min<unsigned>(count, static_cast<unsigned>(repeat_budget));
      if (bytes > 0) count = std::min<unsigned>(count, static_cast<unsigned>(byte_budget / bytes));
      repeat_budget -= count;
      byte_budget -= count * bytes;
      for (unsigned i = 0; i < count; ++i) {
        RtpPacket p{static_cast<std::uint16_t>(last.sequence + 1), last.timestamp, last.ssrc, false, payload};
        last.sequence = p.sequence;
        check(assembler.push(std::move(p), now), lost, assembler);
      }
      continue;
    }
    RtpPacket p;
    p.marker = (flags & 1) != 0;
    p.sequence = static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]);
    timestamp += data[at + 3] * 3000u;
    p.timestamp = timestamp;
    std::size_t len = data[at + 4];
    at += 5;
    if (len > size - at) len = size - at;
    p.payload.assign(data + at, data + at + len);
    at += len;
    last = RtpPacket{p.sequence, p.timestamp, p.ssrc, p.marker, p.payload};
    now += std::chrono::milliseconds(10 * (flags >> 1));
    check(assembler.push(std::move(p), now), lost, assembler);
    if (flags & 0x80) check(assembler.pop_frames(now), lost, assembler);
  }
  check(assembler.pop_frames(now + std::chrono::seconds(1)), lost, assembler);
  return 0;
}
