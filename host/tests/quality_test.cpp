/*
 * Checks the choice of a quality step from a bandwidth estimate, the source size and the step in
 * use. A table compares whole results, then a second test covers tiny sources and step numbers
 * past the last rung. The functions under test take plain values, so the cases need no set-up or
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "host/quality.hpp"

using tolvexan::host::pick_quality_step;
using tolvexan::host::QualityStep;

TEST(QualityLadder, WorkedCases) {
  struct Case {
    double estimate;
    std::uint32_t w, h;
    std::uint64_t current;
    QualityStep expected;
  };
  // The third number is 85 % of the second unless the size caps it: 10'000'000 would give
  // 8'500'000, but 1920 x 1080 at 30 frames stops at 4'354'560. An estimate of 1'000'000 keeps
  // step 0 or step 1, whichever is current, so the picture size doesn't flip around one threshold.
  const Case cases[] = {
      {1'000'000, 1920, 1080, 0, {0, 1'000'000, 850'000, 11, 1920, 1080}},
      {600'000, 1920, 1080, 0, {1, 600'000, 510'000, 12, 1440, 810}},
      {100'000, 1920, 1080, 0, {2, 150'000, 127'500, 7, 960, 540}},  // two rungs at once
      {1'100'000, 1920, 1080, 1, {0, 1'100'000, 935'000, 12, 1920, 1080}},
      {1'000'000, 1920, 1080, 1, {1, 1'000'000, 850'000, 20, 1440, 810}},
      {10'000'000, 1920, 1080, 0, {0, 10'000'000, 4'354'560, 30, 1920, 1080}},
      {300'000, 1280, 720, 0, {1, 300'000, 255'000, 14, 960, 540}},
      {1'000'000, 4, 2, 0, {0, 1'000'000, 800'000, 30, 4, 2}},  // size cap floor
      {0, 1920, 1080, 2, {2, 150'000, 127'500, 7, 960, 540}},
      {-5, 1920, 1080, 2, {2, 150'000, 127'500, 7, 960, 540}},
      {NAN, 1920, 1080, 2, {2, 150'000, 127'500, 7, 960, 540}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_quality_step(c.estimate, c.w, c.h, c.current), c.expected)
        << c.estimate << " " << c.w << "x" << c.h << " from " << c.current;
  }
}

TEST(QualityLadder, SmallSourcesAndOutOfRangeSteps) {
  // Three quarters or half of 2 would be 1.5 or 1, so the size has to stop at 2 on the lower
  // rungs.
  for (std::uint64_t s = 0; s < 4; ++s) {
    auto q = tolvexan::host::quality_at_step(1e6, 2, 2, s);
    EXPECT_EQ(q.width, 2u);
    EXPECT_EQ(q.height, 2u);
  }
  // A current step of 5 behaves like 2: it moves up to 1 or stays at 2.
  EXPECT_EQ(pick_quality_step(1'000'000, 1920, 1080, 5).step, 1u);
  EXPECT_EQ(pick_quality_step(150'000, 1920, 1080, 5).step, 2u);
  EXPECT_EQ(tolvexan::host::quality_at_step(1'000'000, 1920, 1080, 7).step, 2u);
}
