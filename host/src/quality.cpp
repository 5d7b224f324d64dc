/*
 * Turns a link estimate and a source size into an encoder setting on a ladder of three sizes. One
 * helper computes a rung on its own; the picker compares rungs by their unclamped frame rate, and
 * keeps no state, so the caller passes in the current step each time.
 */
#include "host/quality.hpp"

#include "host/saturate.hpp"

#include <algorithm>
#include <cmath>

namespace tolvexan::host {
namespace {

constexpr double kEstimateFloor = 150'000;
constexpr double kEstimateCeiling = 10'000'000;
constexpr double kTargetShare = 0.85;
constexpr std::uint64_t kCapFloor = 800'000;
constexpr std::uint64_t kCapCeiling = 8'000'000;
constexpr double kBitsPerPixelFrame = 0.035;
constexpr float kStepDownBelow = 8.0f;
constexpr float kStepUpFrom = 12.0f;

std::uint32_t scaled_side(std::uint32_t side, float k) {
  // Clearing the low bit keeps the side even: 1366 at half size is 683, which becomes 682.
  const std::uint32_t s = saturating_u32(static_cast<float>(side) * k) & ~1u;
  return s < 3 ? 2 : s;
}

struct Rung {
  QualityStep step;
  double raw_fps;
};

Rung rung_at(double estimate, std::uint32_t w0, std::uint32_t h0, std::uint64_t step) {
  const std::uint64_t s = std::min<std::uint64_t>(step, 2);
  const float k = QUALITY_SCALES[s];
  const std::uint32_t w = scaled_side(w0, k);
  const std::uint32_t h = scaled_side(h0, k);
  // A NaN estimate counts as the floor.
  const double e = estimate >= kEstimateFloor ? std::min(estimate, kEstimateCeiling) : kEstimateFloor;
  // Starts in 64 bits because the product passes 32 bits at 8K sizes. For 1920x1080 the cap is
  // 4,354,560 bits per second.
  std::uint64_t cap = std::uint64_t{w} * h * 210 / 4 / 25;
  cap = std::min(std::max(cap, kCapFloor), kCapCeiling);
  const double target = std::min(kTargetShare * e, static_cast<double>(cap));
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  // At 1920x1080 an estimate of 2,000,000 gives a target of 1,700,000, and divided by 72,576 bits
  // per frame that is 23 frames a second.
  const double raw = std::floor(target / (std::max(pixels, 1.0) * kBitsPerPixelFrame));
  const float fps = std::min(std::max(static_cast<float>(raw), 5.0f), 30.0f);
  return {QualityStep{s, saturating_u32(e), saturating_u32(target), fps, w, h}, raw};
}

}  // namespace

QualityStep quality_at_step(double estimate, std::uint32_t source_width,
                            std::uint32_t source_height, std::uint64_t step) {
  return rung_at(estimate, source_width, source_height, step).step;
}

QualityStep pick_quality_step(double estimate, std::uint32_t source_width,
                              std::uint32_t source_height, std::uint64_t current_step) {
  const Rung q = rung_at(estimate, source_width, source_height, current_step);
  const std::uint64_t current = std::min<std::uint64_t>(current_step, 2);
  std::uint64_t chosen = current;
  if (static_cast<float>(q.raw_fps) < kStepDownBelow) {
    std::uint64_t s = current;
    // At 1920x1080 and 300,000 bits per second the rungs give 3, 6 and 14 frames, so step 0 goes
    // straight to 2. The last rung is kept even below 8.
    while (s < 2 &&
           static_cast<float>(rung_at(estimate, source_width, source_height, s).raw_fps) <
               kStepDownBelow) {
      ++s;
    }
    chosen = s;
  } else if (current >= 1) {
    // The gap between 8 and 12 stops flapping: 1920x1080 is left below about 683,000 bits per
    // second and taken again only from about 1,025,000.
    const std::uint64_t up = current - 1;
    if (static_cast<float>(rung_at(estimate, source_width, source_height, up).raw_fps) >=
        kStepUpFrom) {
      chosen = up;
    }
  }
  if (chosen == q.step.step) return q.step;
  QualityStep answer = rung_at(estimate, source_width, source_height, chosen).step;
  answer.estimate = q.step.estimate;
  return answer;
}

}  // namespace tolvexan::host
