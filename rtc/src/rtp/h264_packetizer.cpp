/*
 * Cuts an access unit into NAL units and wraps each in one or more RTP packets. packetize walks
 * the spans found by split_annex_b, which point into the caller's buffer, and passes each payload
 * to emit, which writes the 12-byte header and copies the bytes. The sequence number and elapsed
 * time carry over between calls, so access units must come in sending order.
 */
#include "rtc_impl/rtp/h264_packetizer.hpp"

#include <algorithm>

#include "rtc_impl/rtp/bytes.hpp"

namespace tolvexan::rtc {
namespace {

constexpr std::uint8_t kFuA = 28;

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t n = s.size();
  // Offsets just past each 00 00 01.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < n;) {
    // A third byte above 1 cannot belong to any start code covering it, so all three positions are
    // skipped at once.
    if (s[i + 2] > 1) {
      i += 3;
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k];
    // The next unit's offset lies past its three-byte start code, hence the 3; a fourth leading
    // zero falls to the trim below.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) units.push_back(s.subspan(begin, end - begin));
  }
  return units;
}

H264Packetizer::H264Packetizer(Options options)
    : options_(options), sequence_(options.first_sequence) {
  // A fragment spends two bytes on its headers, so 3 leaves at least one for data and keeps room
  // above zero.
  options_.max_payload = std::max<std::size_t>(options_.max_payload, 3);
}

std::uint32_t H264Packetizer::timestamp() const {
  // Rounded to the nearest tick of the 90 kHz clock.
  std::int64_t ticks = (elapsed_ns_ * 9 + 50000) / 100000;
  return options_.first_timestamp + static_cast<std::uint32_t>(ticks);
}

void H264Packetizer::emit(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                          bool marker, std::vector<std::vector<std::uint8_t>>& out) {
  auto& p = out.emplace_back();
  p.reserve(12 + head.size() + body.size());
  bytes::put8(p, 0x80);
  bytes::put8(p, (marker ? 0x80u : 0u) | (options_.payload_type & 0x7Fu));
  bytes::put16(p, sequence_++);
  bytes::put32(p, timestamp());
  bytes::put32(p, options_.ssrc);
  p.insert(p.end(), head.begin(), head.end());
  p.insert(p.end(), body.begin(), body.end());
}

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit,
                               std::chrono::nanoseconds duration,
                               std::vector<std::vector<std::uint8_t>>& out) {
  auto units = split_annex_b(access_unit);
  const std::size_t max = options_.max_payload;
  for (std::size_t u = 0; u < units.size(); ++u) {
    auto nal = units[u];
    bool last_unit = u + 1 == units.size();
    if (nal.size() <= max) {
      emit({}, nal, last_unit, out);
      continue;
    }
    // Keeps the top three bits of the NAL header and swaps the type for FU-A; the real type
    // travels in the second byte.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
    const std::uint8_t type = nal[0] & 0x1F;
    // The NAL header byte is not sent again, since the two fragment bytes carry its bits.
    auto rest = nal.subspan(1);
    const std::size_t room = max - 2;
    // Fragments of nearly equal size rather than a full run and a tiny tail.
    std::size_t count = (rest.size() + room - 1) / room;
    // With max 1188 and a 3001-byte unit, 3000 bytes over room 1186 give 3 fragments of 1000. As
    // only units above max get here, count is at least 2 and no fragment is both first and last.
    std::size_t base = rest.size() / count, extra = rest.size() % count;
    std::size_t at = 0;
    for (std::size_t f = 0; f < count; ++f) {
      std::size_t len = base + (f < extra ? 1 : 0);
      bool first = f == 0, last = f + 1 == count;
      std::uint8_t header[2] = {indicator, static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
      emit(header, rest.subspan(at, len), last_unit && last, out);
      at += len;
    }
  }
  elapsed_ns_ += duration.count();
}

}  // namespace tolvexan::rtc
