#include "server/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvexan::server {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

int allowed(RateLimiter& limiter, const std::string& address, int tries, Clock::time_point now) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limiter.allow(address, now) ? 1 : 0;
  return n;
}

TEST(RateLimiter, ABurstThenTheRatePerAddress) {
  RateLimiter limiter({10, 100, 16});
  const auto t0 = Clock::time_point(1h);
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 150, t0), 100);
  EXPECT_EQ(allowed(limiter, "192.0.2.2", 150, t0), 100);  // another address has its own
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 50, t0 + 2s), 20);
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 500, t0 + 1h), 100);  // refilled to the burst, no further
  // IPv6 counts by /64; a mapped IPv4 address as the address itself.
  EXPECT_EQ(allowed(limiter, "2001:db8:1:2::1", 60, t0), 60);
  EXPECT_EQ(allowed(limiter, "2001:db8:1:2:ffff::9", 60, t0), 40);
  EXPECT_EQ(allowed(limiter, "::ffff:192.0.2.2", 1, t0), 0);
  RateLimiter off({0, 1, 1});
  EXPECT_EQ(allowed(off, "192.0.2.1", 1000, t0), 1000);
}

TEST(RateLimiter, TheTableStaysBoundedAndForgetsTheLongestQuiet) {
  RateLimiter limiter({1, 5, 100});
  const auto t0 = Clock::time_point(1h);
  EXPECT_EQ(allowed(limiter, "10.0.0.1", 10, t0), 5);
  for (int i = 0; i < 10000; ++i) limiter.allow("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  EXPECT_EQ(limiter.tracked(), 100u);
  // 10.0.0.1 was forgotten, so it starts again with a full bucket; the
  // latest comer is still known with its bucket spent.
  EXPECT_EQ(allowed(limiter, "10.0.0.1", 10, t0), 5);
  EXPECT_EQ(allowed(limiter, "10.1.39.15", 10, t0), 4);
}

}  // namespace
}  // namespace tolvexan::server
