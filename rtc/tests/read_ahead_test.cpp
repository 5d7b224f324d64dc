#include <gtest/gtest.h>

#include <chrono>

#include "rtc_impl/read_ahead.hpp"

using tolvexan::rtc::ReadAhead;
using namespace std::chrono_literals;

// Readers that keep their messages past the limit stall the connection; the
// stall is told once when it has lasted long enough, and a stall that ended
// is not told for the one after it, which counts from its own start.
TEST(ReadAhead, ALastingStallIsToldOnceAndALaterOneFromItsOwnStart) {
  int resumed = 0;
  auto ahead = std::make_shared<ReadAhead>(1000, [&] { ++resumed; });
  const auto t0 = ReadAhead::Clock::time_point{} + 1h;

  auto held = ahead->claim(600);
  EXPECT_TRUE(ahead->may_take(t0));
  auto more = ahead->claim(600);
  EXPECT_FALSE(ahead->may_take(t0));
  EXPECT_FALSE(ahead->may_take(t0 + 5s));  // the same stall, still from t0
  EXPECT_FALSE(ahead->overdue(t0 + ReadAhead::kStallWarning - 1ms));
  EXPECT_TRUE(ahead->stall_pending());
  const auto told = ahead->overdue(t0 + ReadAhead::kStallWarning + 2s);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, ReadAhead::kStallWarning + 2s);
  EXPECT_FALSE(ahead->overdue(t0 + 1min));  // once
  EXPECT_FALSE(ahead->stall_pending());

  more.reset();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(ahead->may_take(t0 + 2min));
  more = ahead->claim(600);
  EXPECT_FALSE(ahead->may_take(t0 + 3min));
  EXPECT_FALSE(ahead->overdue(t0 + 3min + ReadAhead::kStallWarning - 1ms));
  EXPECT_TRUE(ahead->overdue(t0 + 3min + ReadAhead::kStallWarning));

  // Let go before it is due: nothing to tell.
  more.reset();
  EXPECT_TRUE(ahead->may_take(t0 + 4min));
  more = ahead->claim(600);
  EXPECT_FALSE(ahead->may_take(t0 + 5min));
  more.reset();
  EXPECT_FALSE(ahead->overdue(t0 + 6min));
}
