// H.264 over RTP (RFC 6184, packetization mode 1): every NAL unit of an
// Annex-B access unit goes in a single-NAL packet when it fits, otherwise
// in FU-A fragments. All packets of a unit share its timestamp; the last
// one carries the marker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvexan::rtc {

// The NAL units of an Annex-B stream (3- or 4-byte start codes), without
// start codes and without trailing zero bytes; empty units are skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

inline constexpr std::size_t kMaxVideoPayload = 1188;
inline constexpr std::uint32_t kVideoClockRate = 90000;

class H264Packetizer {
 public:
  struct Options {
    std::uint8_t payload_type = 102;
    std::uint32_t ssrc = 0;
    std::uint16_t first_sequence = 0;
    std::uint32_t first_timestamp = 0;
    std::size_t max_payload = kMaxVideoPayload;  // at least 3
  };
  explicit H264Packetizer(Options options);

  // Appends the RTP packets of one access unit to `out`, stamped with the
  // current timestamp, then moves the timestamp on by `duration`.
  void packetize(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                 std::vector<std::vector<std::uint8_t>>& out);

  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t timestamp() const;

 private:
  void emit(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, bool marker,
            std::vector<std::vector<std::uint8_t>>& out);

  Options options_;
  std::uint16_t sequence_;
  std::int64_t elapsed_ns_ = 0;  // sum of durations so far: no drift from rounding
};

}  // namespace tolvexan::rtc
