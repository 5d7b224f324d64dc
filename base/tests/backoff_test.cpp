/*
 * Pins the pause schedule after failed accepts and the gate that lets one log line through per
 * period, feeding the gate made-up times so that nothing sleeps.
 */
#include "base/backoff.hpp"

#include <gtest/gtest.h>

namespace tolvexan::base {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, AcceptPausesGrowAndFailuresAreLoggedOncePerPeriod) {
  EXPECT_EQ(accept_pause(1), 50ms);
  EXPECT_EQ(accept_pause(2), 100ms);
  EXPECT_EQ(accept_pause(6), 1600ms);
  // Doubling from 50 ms would give 3200 ms here, so the 2000 ms cap applies.
  EXPECT_EQ(accept_pause(7), 2000ms);
  EXPECT_EQ(accept_pause(1000), 2000ms);

  LogGate gate(10s);
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  EXPECT_TRUE(gate.allow(t0));
  EXPECT_EQ(gate.held_back(), 0u);
  // Refused calls are counted, and the next allowed call reports them: 7855 here, then 1.
  for (int i = 0; i < 7855; ++i) EXPECT_FALSE(gate.allow(t0 + std::chrono::milliseconds(i)));
  EXPECT_TRUE(gate.allow(t0 + 10s));
  EXPECT_EQ(gate.held_back(), 7855u);
  EXPECT_FALSE(gate.allow(t0 + 19s));
  EXPECT_TRUE(gate.allow(t0 + 20s));
  EXPECT_EQ(gate.held_back(), 1u);
}

}  // namespace
}  // namespace tolvexan::base
