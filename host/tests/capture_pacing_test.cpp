#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/capture/pacing.hpp"

using namespace std::chrono_literals;
using tolvexan::host::CapturePacing;
using Clock = CapturePacing::Clock;

namespace {

constexpr std::chrono::nanoseconds kInterval = 33ms;
constexpr auto kGrab = 5ms;  // a 1920 x 1080 grab and the pointer drawn in

// The capture loop against a program that draws at the given moments: on each
// drawing the loop waits as the pacing says, then grabs (which takes kGrab);
// drawings made meanwhile merge into the next grab. Returns for each drawing
// when the grab that showed it began.
std::vector<Clock::duration> takes(const std::vector<Clock::duration>& drawn) {
  const Clock::time_point t0{};
  CapturePacing pacing(kInterval);
  std::vector<Clock::duration> shown(drawn.size(), Clock::duration::max());
  Clock::time_point free_at = t0;  // the loop is back from its last grab
  std::size_t next = 0;            // the first drawing not yet grabbed
  while (next < drawn.size()) {
    auto at = std::max(t0 + drawn[next], free_at);
    at += pacing.wait(at);
    pacing.taken(at);
    for (; next < drawn.size() && t0 + drawn[next] <= at; ++next) shown[next] = at - t0;
    free_at = at + kGrab;
  }
  return shown;
}

}  // namespace

TEST(CapturePacing, AProgramDrawingAtTheCaptureRateHasEveryPictureTakenAtOnce) {
  // About 30 pictures a second, each up to 4 ms early or late.
  const std::vector<Clock::duration> offsets{0ms, 4ms, -4ms, 3ms, -3ms, 2ms, -4ms, 0ms, 4ms, -2ms};
  std::vector<Clock::duration> drawn;
  for (int i = 0; i < 90; ++i) drawn.push_back(i * 33'333us + offsets[i % offsets.size()] + 6ms);
  const auto shown = takes(drawn);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_EQ(shown[i], drawn[i]) << "picture " << i << " waited or was merged into a later one";
  }
}

TEST(CapturePacing, ContinuousDrawingKeepsToTheFrameRate) {
  std::vector<Clock::duration> drawn;
  for (auto t = 0ms; t < 3s; t += 1ms) drawn.push_back(t);
  auto shown = takes(drawn);
  std::vector<Clock::duration> grabs;
  for (auto s : shown) {
    if (grabs.empty() || grabs.back() != s) grabs.push_back(s);
  }
  // One at once, the next three quarters of an interval later, then one an
  // interval: the grab's own time is not added to it.
  ASSERT_GT(grabs.size(), 80u);
  EXPECT_EQ(grabs[0], 0ns);
  EXPECT_EQ(grabs[1], kInterval * 3 / 4);
  for (std::size_t i = 2; i < grabs.size(); ++i) EXPECT_EQ(grabs[i] - grabs[i - 1], kInterval) << "grab " << i;
}

TEST(CapturePacing, AStillScreenSavesNoBurst) {
  CapturePacing pacing(kInterval);
  const Clock::time_point t0{};
  EXPECT_EQ(pacing.wait(t0), 0ns);  // the first picture at once
  pacing.taken(t0);
  const auto later = t0 + 10s;
  EXPECT_EQ(pacing.wait(later), 0ns);
  pacing.taken(later);
  // Only three quarters of an interval after it, never at once.
  EXPECT_EQ(pacing.wait(later + 1ms), kInterval * 3 / 4 - 1ms);
  EXPECT_EQ(pacing.wait(later + kInterval * 3 / 4), 0ns);
}
