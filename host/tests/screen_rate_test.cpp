#include "host/screen_rate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "host/link_estimate.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using Instant = ScreenRate::Instant;

// Builds reports of a steady stream: `count` packets `spacing` apart from
// `start`, arriving after a fixed path delay plus `queue`.
struct Stream {
  Instant start = Instant{} + 1000s;
  std::chrono::nanoseconds path = 20ms;

  std::vector<ScreenRate::PacketResult> report(Instant first, int count, std::chrono::nanoseconds spacing,
                                               std::uint64_t size, std::set<int> lost = {},
                                               std::chrono::nanoseconds queue = 0ns) const {
    std::vector<ScreenRate::PacketResult> out;
    for (int i = 0; i < count; ++i) {
      Instant dep = first + i * spacing;
      ScreenRate::PacketResult r{dep, std::nullopt, size};
      if (!lost.count(i)) r.arrival = (dep - start) + path + queue;
      out.push_back(r);
    }
    return out;
  }
};

TEST(ScreenRate, FewJudgedPacketsChangeNothing) {
  Stream s;
  ScreenRate rate;
  rate.on_feedback(s.start, s.report(s.start, 4, 10ms, 1200, {0, 1, 2}));
  EXPECT_EQ(rate.estimate(), 1'000'000);
  rate.on_feedback(s.start + 100ms, {});
  EXPECT_EQ(rate.estimate(), 1'000'000);
}

TEST(ScreenRate, HeavyLossDecreasesToAShareOfTheReceivedRate) {
  Stream s;
  ScreenRate rate;
  // 10 packets of 1250 bytes over 180 ms (not app-limited: 555 kbit/s sent
  // against half of 1 Mbit/s), three lost.
  auto results = s.report(s.start, 10, 20ms, 1250, {2, 5, 8});
  rate.on_feedback(s.start + 200ms, results);
  double received = 7 * 1250 * 8 / 0.18;
  EXPECT_NEAR(rate.estimate(), 0.85 * received, 1e-6);
}

TEST(ScreenRate, DecreaseWhileAppLimitedAndTheFloor) {
  Stream s;
  ScreenRate rate;
  // 10 small packets: far below half the estimate, so app-limited.
  rate.on_feedback(s.start + 200ms, s.report(s.start, 10, 20ms, 100, {1, 4, 7}));
  EXPECT_NEAR(rate.estimate(), 850'000, 1e-6);
  // Keep decreasing every 2 s: never below 150 kbit/s.
  for (int i = 1; i <= 20; ++i) {
    Instant t = s.start + i * 2100ms;
    rate.on_feedback(t + 200ms, s.report(t, 10, 20ms, 100, {1, 4, 7}));
  }
  EXPECT_EQ(rate.estimate(), 150'000);
}

TEST(ScreenRate, ModerateLossNeedsQueueingToDecrease) {
  struct Case {
    std::chrono::milliseconds queue;
    bool decreases;
  };
  for (auto c : {Case{40ms, false}, Case{60ms, true}}) {
    Stream s;
    ScreenRate rate;
    // A clean first report fixes the base delay.
    rate.on_feedback(s.start + 100ms, s.report(s.start, 10, 10ms, 1250));
    double before = rate.estimate();
    // Then 20 packets, 3 lost (loss 0.15), all queued by `queue`.
    Instant t = s.start + 600ms;
    rate.on_feedback(t + 100ms, s.report(t, 20, 10ms, 1250, {3, 9, 15}, c.queue));
    if (c.decreases) {
      EXPECT_LT(rate.estimate(), before) << c.queue.count();
    } else {
      EXPECT_EQ(rate.estimate(), before) << c.queue.count();
    }
  }
}

TEST(ScreenRate, CleanLinkGrowsThreePercentPerReportUpToTheCeiling) {
  Stream s;
  ScreenRate rate;
  // 2 Mbit/s: 20 packets of 1250 bytes every 100 ms.
  std::vector<double> estimates;
  for (int i = 0; i < 60; ++i) {
    Instant t = s.start + i * 100ms;
    rate.on_feedback(t + 100ms, s.report(t, 20, 5ms, 1250));
    estimates.push_back(rate.estimate());
  }
  EXPECT_EQ(estimates[0], 1'000'000);  // no previous report: no time to grow over
  // While below the ceiling each report adds 30 %/s x 100 ms.
  for (size_t i = 1; i < estimates.size() && estimates[i] < estimates.back(); ++i) {
    EXPECT_NEAR(estimates[i] / estimates[i - 1], 1.03, 1e-9) << i;
  }
  // It ends at 1.5 x the highest received rate (a little over 2 Mbit/s).
  EXPECT_GT(estimates.back(), 3'000'000);
  EXPECT_LT(estimates.back(), 3'300'000);
  EXPECT_EQ(estimates[estimates.size() - 2], estimates.back());
}

TEST(ScreenRate, DecreasesAreSpacedAndOldPacketsAreNotJudgedAgain) {
  Stream s;
  ScreenRate rate;
  // Later reports lose more than the first, so any further decrease shows.
  auto lossy = [&](Instant t, std::chrono::nanoseconds queue = 0ns, std::set<int> lost = {1, 3, 5, 7, 9}) {
    return s.report(t, 10, 20ms, 1250, lost, queue);
  };
  rate.on_feedback(s.start + 200ms, lossy(s.start, 0ns, {1, 4, 7}));
  double first = rate.estimate();
  ASSERT_LT(first, 1'000'000);
  // The same packets reported again: all sent before the decrease, not judged.
  rate.on_feedback(s.start + 800ms, lossy(s.start));
  EXPECT_EQ(rate.estimate(), first);
  // New lossy packets 300 ms later: within 500 ms, no decrease.
  rate.on_feedback(s.start + 500ms, lossy(s.start + 300ms));
  EXPECT_EQ(rate.estimate(), first);
  // At 1 s without more queueing: still no decrease.
  rate.on_feedback(s.start + 1200ms, lossy(s.start + 1000ms));
  EXPECT_EQ(rate.estimate(), first);
  // At 1.8 s with the queue grown by 40 ms: decrease.
  rate.on_feedback(s.start + 2000ms, lossy(s.start + 1800ms, 40ms));
  EXPECT_LT(rate.estimate(), first);
}

TEST(ScreenRate, AppLimitedDecreaseKeepsTheFastGrowth) {
  Stream s;
  ScreenRate rate;
  // An app-limited decrease (tiny packets) records no found capacity...
  rate.on_feedback(s.start + 200ms, s.report(s.start, 10, 20ms, 50, {1, 4, 7}));
  ASSERT_NEAR(rate.estimate(), 850'000, 1e-6);
  // ...so once the link is clean again the estimate grows by 30 %/s, not 8 %/s.
  std::vector<double> e;
  for (int i = 0; i < 3; ++i) {
    Instant t = s.start + 1500ms + i * 100ms;
    rate.on_feedback(t + 100ms, s.report(t, 20, 5ms, 1250));
    e.push_back(rate.estimate());
  }
  EXPECT_NEAR(e[1] / e[0], 1.03, 1e-9);
  EXPECT_NEAR(e[2] / e[1], 1.03, 1e-9);
}

TEST(LinkEstimate, StoresTruncatedAndSaturated) {
  LinkEstimate cell;
  EXPECT_EQ(cell.bps(), 1'000'000u);
  cell.store_bps(1234.9);
  EXPECT_EQ(cell.bps(), 1234u);
  cell.store_bps(-5);
  EXPECT_EQ(cell.bps(), 0u);
  cell.store_bps(1e30);
  EXPECT_EQ(cell.bps(), UINT64_MAX);
}

}  // namespace
}  // namespace tolvexan::host
