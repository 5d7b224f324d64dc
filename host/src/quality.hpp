// The quality ladder: size, bitrate and frame rate from the link estimate.
#pragma once

#include <array>
#include <cstdint>

namespace tolvexan::host {

// The video pump's encoding choice for one frame.
struct QualityStep {
  std::uint64_t step = 0;        // 0 full size, 1 three quarters, 2 half
  std::uint32_t estimate = 0;    // bits per second, clamped to 150 000 ... 10 000 000
  std::uint32_t bitrate = 0;     // target bits per second for the encoder
  float fps = 0;                 // 5 ... 30
  std::uint32_t width = 0;       // even, at least 2
  std::uint32_t height = 0;

  friend bool operator==(const QualityStep&, const QualityStep&) = default;
};

inline constexpr std::array<float, 3> QUALITY_SCALES{1.0f, 0.75f, 0.5f};

// The values of one rung, without moving.
QualityStep quality_at_step(double estimate, std::uint32_t source_width,
                            std::uint32_t source_height, std::uint64_t step);

// The rung to use now: down as soon as the current one would give fewer than
// 8 frames a second (possibly two rungs at once), up one rung when the larger
// size would still give 12 or more.
QualityStep pick_quality_step(double estimate, std::uint32_t source_width,
                              std::uint32_t source_height, std::uint64_t current_step);

}  // namespace tolvexan::host
