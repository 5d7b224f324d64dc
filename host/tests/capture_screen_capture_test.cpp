/*
 * Drives a ScreenCapture through starting, waiting, switching and stopping against a scripted
 * platform, so no real display is needed and the controller's own waits take no real time.
 * ScriptedPlatform answers questions about monitors, outputs and the virtual monitor from plain
 * fields, which a test sets before start() or between calls. It also counts what the controller
 * takes, such as running sources and holds on the virtual monitor, so a test can check that these
 * are given back. Where a ScreenCapture sits in an inner block, its end is part of the test: the
 * counts are read after its destructor has run.
 */
#include "host/capture/screen_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "control_channel_support.hpp"
#include "layout_trigger.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using Clock = CapturePlatform::Clock;

// The name depends on primary alone, so a secondary monitor with id 3 is also called "Display 2".
// Tests tell monitors apart by id.
MonitorInfo monitor(std::uint32_t id, std::int32_t left, bool primary) {
  return {primary ? "Main display" : "Display 2", id, left, 0, 1920, 1080, primary};
}

// A computer whose clock moves only when the controller sleeps.
class ScriptedPlatform final : public CapturePlatform {
 public:
  Clock::time_point t0 = Clock::time_point{} + 1h;
  // Must stay declared after t0: members are initialised in declaration order and this one copies
  // t0.
  Clock::time_point clock = t0;
  // The monitors listed at a moment; default: one primary monitor.
  std::function<std::vector<MonitorInfo>(Clock::duration since_t0)> monitors_at = [](Clock::duration) {
    return std::vector<MonitorInfo>{monitor(1, 0, true), monitor(2, 1920, false)};
  };
  bool attached = true;
  VirtualMonitorState vm{VirtualMonitorState::Missing, 0};
  bool vm_installed = false;
  // Set by the first successful switch-on and left set even after the monitor is given back. From
  // then on monitor 7 is the only one listed for a screen source, and the outputs count as
  // attached.
  std::optional<Clock::duration> vm_turned_on_at;
  // Up by one for each successful switch-on, down by one for each give-back, so 0 after the
  // capture has ended means the two were balanced.
  int vm_holds = 0;
  // Counts attempts, failed ones included, while spawned_ids takes only the sources that started.
  int spawns = 0;
  std::vector<std::uint32_t> failing_ids;
  std::vector<std::uint32_t> spawned_ids;
  int running_threads = 0;
  int keep_awake_started = 0;
  std::optional<base::Receiver<base::Unit>> keep_awake_rx;

  // The order of the checks decides the answer: a synthetic source never looks at the clock, and a
  // switched-on virtual monitor hides whatever monitors_at would list.
  std::vector<MonitorInfo> list_capture_monitors(const CaptureSource& source) override {
    if (source.kind == CaptureSource::Synthetic) return {test_pattern_monitor(source.width, source.height)};
    if (vm_turned_on_at) return {monitor(7, 0, true)};
    return monitors_at(clock - t0);
  }
  bool outputs_attached() override { return attached || vm_turned_on_at.has_value(); }
  VirtualMonitorState virtual_monitor_state() override { return vm; }
  Result<void> turn_virtual_monitor_on() override {
    // Returns before anything is recorded, so a failed switch-on leaves no hold to give back.
    if (!vm_installed) return Error("the virtual monitor isn't installed");
    vm = {VirtualMonitorState::On, 0};
    // Keeps the moment of the first switch-on, measured from t0, so a later call can't move it.
    if (!vm_turned_on_at) vm_turned_on_at = clock - t0;
    ++vm_holds;
    return {};
  }
  void give_virtual_monitor_back() override { --vm_holds; }
  Result<CaptureGuard> spawn_capture_source(const CaptureSource&, const MonitorInfo& m,
                                            std::shared_ptr<FrameSlot>) override {
    ++spawns;
    for (auto id : failing_ids) {
      if (id == m.id) return Error(fmt::format("display {} is gone", m.id));
    }
    spawned_ids.push_back(m.id);
    ++running_threads;
    // The callback lowers the count when the source is stopped. It holds a bare this, so the
    // platform must outlive the guard; the tests keep their own shared pointer, declared before
    // the capture.
    return CaptureGuard([this] { --running_threads; });
  }
  std::optional<base::UnboundedSender<base::Unit>> start_keep_awake() override {
    ++keep_awake_started;
    auto [tx, rx] = base::unbounded_channel<base::Unit>();
    keep_awake_rx = std::move(rx);
    // The move must be written out: tx is a structured binding, and a return statement doesn't
    // move from one by itself.
    return std::move(tx);
  }
  Clock::time_point now() override { return clock; }
  // Time passes only here, so a start() that gives up after 8 s finishes at once and elapsed()
  // gives the exact time it slept.
  void sleep_for(Clock::duration d) override { clock += d; }
  std::shared_ptr<testing::LayoutTrigger> layout;  // set: the monitors are followed
  std::unique_ptr<LayoutWatch> watch_layout(const CaptureSource&) override {
    return layout ? layout->watch(layout) : nullptr;
  }
  Clock::duration elapsed() const { return clock - t0; }
  // The keep-awake thread would have ended: every sender is gone.
  bool keep_awake_released() {
    // Also false when keep-awake was never started, so a true answer proves both the start and the
    // release.
    return keep_awake_rx && !keep_awake_rx->recv_blocking(0ms).has_value();
  }
};

// A synthetic source has no display to wake or wait for, so the scripted clock must not have moved
// by the time it runs.
TEST(ScreenCapture, TestPatternStartsAtOnceWithoutKeepAwake) {
  auto platform = std::make_shared<ScriptedPlatform>();
  ScreenCapture capture(CaptureSource::synthetic(1280, 720, 30), platform);
  ASSERT_TRUE(capture.start());
  EXPECT_TRUE(capture.is_running());
  EXPECT_EQ(capture.current_monitor()->name, "Test pattern");
  EXPECT_EQ(platform->keep_awake_started, 0);
  EXPECT_EQ(platform->elapsed(), 0ms);
  ASSERT_TRUE(capture.start());  // running: nothing more starts
  EXPECT_EQ(platform->spawns, 1);
}

TEST(ScreenCapture, WaitsForADisplayThatWakesLate) {
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->monitors_at = [](Clock::duration since) {
    // The secondary monitor is listed first on purpose: taking the front of the list would give id
    // 2 and fail the check for the primary one.
    return since >= 1200ms ? std::vector<MonitorInfo>{monitor(2, 1920, false), monitor(1, 0, true)}
                           : std::vector<MonitorInfo>{};
  };
  ScreenCapture capture(CaptureSource::screen(), platform);
  ASSERT_TRUE(capture.start());
  // The controller looks every 250 ms. The look at 1000 ms finds nothing, the monitors appear at
  // 1200 ms, and the next look at 1250 ms finds them.
  EXPECT_EQ(platform->elapsed(), 1250ms);
  EXPECT_EQ(capture.current_monitor()->id, 1u);  // the primary one
  EXPECT_EQ(capture.monitors().size(), 2u);
  EXPECT_EQ(platform->keep_awake_started, 1);
}

struct NoMonitorCase {
  const char* name;
  bool attached;
  bool listed;
  bool allow_vm;
  bool vm_installed;
  // The scripted time at which start() must give up, compared exactly.
  Clock::duration fails_after;
};

class NoMonitorTest : public ::testing::TestWithParam<NoMonitorCase> {};

TEST_P(NoMonitorTest, FailsWithNoMonitorAndReleasesWhatItTook) {
  const auto& c = GetParam();
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->attached = c.attached;
  platform->vm_installed = c.vm_installed;
  bool listed = c.listed;
  platform->monitors_at = [listed](Clock::duration) {
    return listed ? std::vector<MonitorInfo>{monitor(1, 0, true)} : std::vector<MonitorInfo>{};
  };
  {
    ScreenCapture capture(CaptureSource::screen(), platform);
    capture.set_allow_virtual_monitor(c.allow_vm);
    auto r = capture.start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCaptureErrorNoMonitor));
    EXPECT_EQ(r.error().message(), "no monitor connected: plug one in, or use an HDMI dummy plug");
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(platform->elapsed(), c.fails_after);
    // Checked while the capture object still exists: the failing start() itself must let
    // keep-awake go, not the destructor.
    EXPECT_TRUE(platform->keep_awake_released());
  }
  EXPECT_EQ(platform->vm_holds, 0);
  EXPECT_EQ(platform->spawns, 0);
}

// The first two cases wait the full 8 s. The second shows that a listed monitor isn't enough while
// no output is attached. The third ends early, since a failed switch-on leaves little to wait for.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoMonitorTest,
    ::testing::Values(NoMonitorCase{"NothingAtAll", false, false, false, false, 8000ms},
                      NoMonitorCase{"ListedButNotAttached", false, true, false, false, 8000ms},
                      // Switched on at 500 ms fails: one more pass, 250 ms later.
                      NoMonitorCase{"VirtualMonitorNotInstalled", false, false, true, false, 750ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenCapture, SwitchesTheVirtualMonitorOnAndGivesItBack) {
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->attached = false;
  platform->vm_installed = true;
  platform->monitors_at = [](Clock::duration) { return std::vector<MonitorInfo>{}; };
  {
    ScreenCapture capture(CaptureSource::screen(), platform);
    capture.set_allow_virtual_monitor(true);
    ASSERT_TRUE(capture.start());
    // Looks at 0 and 250 ms find nothing, and the one at 500 ms switches the virtual monitor on.
    // From then on the platform lists monitor 7.
    EXPECT_EQ(platform->vm_turned_on_at, std::optional<Clock::duration>(500ms));
    EXPECT_EQ(capture.current_monitor()->id, 7u);
    EXPECT_EQ(platform->vm_holds, 1);
  }
  EXPECT_EQ(platform->vm_holds, 0);
  EXPECT_EQ(platform->running_threads, 0);
}

// Real monitors are listed here, yet a virtual monitor that is already on must still be taken with
// turn_virtual_monitor_on(), the one place that raises vm_holds. Without that hold the capture
// would have nothing to give back at its end.
TEST(ScreenCapture, TakesOverAVirtualMonitorFoundOn) {
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->vm = {VirtualMonitorState::On, 0};
  platform->vm_installed = true;
  {
    ScreenCapture capture(CaptureSource::screen(), platform);
    capture.set_allow_virtual_monitor(true);
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(platform->vm_holds, 1);
  }
  EXPECT_EQ(platform->vm_holds, 0);
}

TEST(ScreenCapture, SelectDisplayRules) {
  auto platform = std::make_shared<ScriptedPlatform>();
  ScreenCapture capture(CaptureSource::screen(), platform);
  auto before = capture.select_display(1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "the capture hasn't started");

  ASSERT_TRUE(capture.start());
  auto same = capture.select_display(1);
  ASSERT_TRUE(same);
  EXPECT_EQ(platform->spawns, 1);  // no restart

  auto unknown = capture.select_display(9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no display 9");

  auto other = capture.select_display(2);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, 2u);
  EXPECT_EQ(capture.current_monitor()->id, 2u);
  EXPECT_EQ(platform->running_threads, 1);  // the old thread was stopped first
}

// A switch stops the old source before it starts the new one, so a failure leaves nothing running
// and the old display has to be started again. Here 1 starts, 2 fails and 1 starts once more,
// which gives the list {1, 1} and one running source.
TEST(ScreenCapture, AFailedSwitchKeepsCapturingTheClaimedDisplay) {
  auto platform = std::make_shared<ScriptedPlatform>();
  ScreenCapture capture(CaptureSource::screen(), platform);
  ASSERT_TRUE(capture.start());
  platform->failing_ids = {2};
  auto r = capture.select_display(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "display 2 is gone");
  EXPECT_EQ(capture.current_monitor()->id, 1u);
  EXPECT_EQ(platform->running_threads, 1);
  EXPECT_EQ(platform->spawned_ids, (std::vector<std::uint32_t>{1, 1}));  // resumed

  // When the old display can't be resumed either, the capture ends instead of
  // claiming a display whose picture stands still.
  platform->failing_ids = {1, 2};
  ASSERT_TRUE(capture.select_display(1));  // the current display: nothing restarts
  platform->failing_ids = {};
  ASSERT_TRUE(capture.select_display(2));
  platform->failing_ids = {1, 2};
  // The capture is on display 2 now. Starting 1 fails, resuming 2 fails as well, and so no current
  // monitor may remain.
  ASSERT_FALSE(capture.select_display(1));
  EXPECT_FALSE(capture.is_running());
  EXPECT_FALSE(capture.current_monitor());
  EXPECT_EQ(platform->running_threads, 0);
}

// Monitors resized, added and taken away while the capture runs: the list and
// the captured monitor follow, and a captured monitor that went is replaced
// by the main one.
TEST(ScreenCapture, FollowsTheMonitorsWhileItRuns) {
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->layout = std::make_shared<testing::LayoutTrigger>();
  std::mutex listed_mutex;
  std::vector<MonitorInfo> listed{monitor(1, 0, true), monitor(2, 1920, false)};
  int listings = 0;
  // Reads the test's locals by reference under the mutex, as a listing may run while the test
  // changes the list. The capture is declared after these locals, so it is destroyed while they
  // still exist.
  platform->monitors_at = [&](Clock::duration) {
    std::lock_guard lock(listed_mutex);
    ++listings;
    return listed;
  };
  auto listings_now = [&] {
    std::lock_guard lock(listed_mutex);
    return listings;
  };
  auto relist = [&](std::vector<MonitorInfo> now) {
    std::lock_guard lock(listed_mutex);
    listed = std::move(now);
  };
  ScreenCapture capture(CaptureSource::screen(), platform);
  ASSERT_TRUE(capture.start());
  auto changes = capture.layout_changes();

  MonitorInfo smaller = monitor(1, 0, true);
  smaller.width = 1280;
  smaller.height = 720;
  relist({smaller, monitor(2, 1280, false), monitor(3, 3200, false)});
  platform->layout->fire();
  ASSERT_TRUE(testing::eventually([&] { return capture.monitors().size() == 3; }));
  EXPECT_EQ(*capture.current_monitor(), smaller);
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(platform->spawns, 1);  // the capture thread follows its monitor itself

  // Monitor 1 is gone and 2 is still there, but the new primary is 3, so the capture must move to
  // 3 and start exactly one new source.
  relist({monitor(3, -1920, true), monitor(2, 1920, false)});
  platform->layout->fire();
  ASSERT_TRUE(testing::eventually([&] { return capture.current_monitor()->id == 3u; }));
  EXPECT_EQ(capture.monitors().size(), 2u);
  EXPECT_EQ(platform->spawned_ids, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(platform->running_threads, 1);

  // No monitor listed for a moment: the capture keeps what it had until the
  // monitors come back (the changes are taken in order).
  const int before = listings_now();
  relist({});
  platform->layout->fire();
  // Waits until the empty list has really been read. Putting the monitors back sooner could let
  // the controller miss the gap, and the test would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return listings_now() > before; }));
  relist({monitor(3, -1920, true)});
  platform->layout->fire();
  ASSERT_TRUE(testing::eventually([&] { return capture.monitors().size() == 1; }));
  EXPECT_EQ(capture.current_monitor()->id, 3u);
  EXPECT_EQ(platform->spawned_ids, (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace tolvexan::host
