// Feeds the frame assembler a stream of packets decoded from the input and
// checks what it must always hold: at most one Lost item per call, frames in
// Annex-B form, a loss count that never falls, a bounded hold-back.
//
// Input: records of [flags][seq hi][seq lo][ts step][len][payload...];
// flags bit 0 is the marker, bits 1..7 the time step in 10 ms units.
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
  }
  if (lost_items > 1) std::abort();
  if (a.lost() < lost) std::abort();
  if (a.held() > FrameAssembler::max_held) std::abort();
  lost = a.lost();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameAssembler assembler;
  FrameAssembler::Clock::time_point now{};
  std::uint32_t timestamp = 0;
  std::uint64_t lost = 0;
  std::size_t at = 0;
  while (size - at >= 5) {
    std::uint8_t flags = data[at];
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
    now += std::chrono::milliseconds(10 * (flags >> 1));
    check(assembler.push(std::move(p), now), lost, assembler);
    if (flags & 0x80) check(assembler.pop_frames(now), lost, assembler);
  }
  check(assembler.pop_frames(now + std::chrono::seconds(1)), lost, assembler);
  return 0;
}
