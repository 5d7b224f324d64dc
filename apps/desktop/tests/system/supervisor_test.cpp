/*
 * Drives the supervisor's loop by hand on a fake clock, to pin down when a host is started,
 * restarted after a back-off, moved to another session or left stopped. Each pass is given the
 * test's own time; the supervisor reads the console session and starts hosts through FakeSystem.
 * The test reaches a running host through the FakeHostState it shares with it: it writes the exit
 * code there and reads whether the host was ended. Time moves only where a test adds to it, so
 * passes without an added second all happen at the same moment.
 */
#include "desktop/system/supervisor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tolvexan/os/sessions.hpp"

namespace tolvexan::desktop::system {
namespace {

using namespace std::chrono_literals;

// A host that ends when the test says, with the code it says.
struct FakeHostState {
  std::optional<int> exit;
  bool ended = false;
};

class FakeHost final : public SupervisedHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeHostState> s) : s_(std::move(s)) {}
  std::uint32_t pid() const override { return 42; }
  std::optional<int> exit_code() override { return s_->exit; }
  // Also sets an exit code, so that a host that was told to end reports itself as gone when next
  // asked.
  void end() override {
    s_->ended = true;
    s_->exit = 1;
  }

 private:
  std::shared_ptr<FakeHostState> s_;
};

class FakeSystem final : public HostSystem {
 public:
  std::uint32_t console = 1;
  int failing_starts = 0;
  // Holds successful starts only: a failed one returns before it is recorded, so the size counts
  // the hosts that really ran.
  std::vector<std::pair<std::uint32_t, SupervisorClock::duration>> starts;  // session, when
  std::shared_ptr<FakeHostState> current;
  SupervisorClock::time_point now;
  SupervisorClock::time_point epoch;

  std::uint32_t console_session() override { return console; }
  Result<std::unique_ptr<SupervisedHost>> start_host(std::uint32_t session) override {
    if (failing_starts > 0) {
      --failing_starts;
      return Error("no token");
    }
    starts.emplace_back(session, now - epoch);
    current = std::make_shared<FakeHostState>();
    return std::unique_ptr<SupervisedHost>(std::make_unique<FakeHost>(current));
  }
};

// Runs the loop on a fake clock a second a pass, as the real loop does when
// no event comes; each host runs `runs[i]` seconds and ends with `codes[i]`.
// The delays are from the pass that saw a host's end to the next start.
struct Exits {
  const char* what;
  std::vector<int> runs;
  std::vector<int> codes;
  // One entry fewer than `runs`, since the first start has no end before it to measure from.
  std::vector<int> expected_delays;
};

TEST(SupervisorTest, RestartDelaysFollowTheBackoffAndItsReset) {
  // A run of 59 ends in the first pass more than 59 seconds after the start, so the supervisor
  // sees a host that lived 60 seconds; a run of 58 is seen as 59 seconds, just under the minute.
  const std::vector<Exits> table{
      {"failing at once doubles up to a minute", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 2, 4, 8, 16, 32, 60, 60}},
      {"a run of exactly a minute resets to one second", {0, 0, 0, 59, 0}, {1, 1, 1, 1, 1}, {1, 2, 4, 1}},
      {"a run just short of a minute does not", {0, 0, 58, 0}, {2, 2, 2, 2}, {1, 2, 4}},
      {"a clean exit is restarted like any other", {5, 5, 5}, {0, 0, 0}, {1, 2}},
  };
  for (const auto& row : table) {
    FakeSystem sys;
    sys.epoch = sys.now = SupervisorClock::time_point() + 1000h;
    Supervisor sup(sys, sys.now);
    std::size_t host = 0;
    SupervisorClock::time_point started{};
    std::optional<SupervisorClock::time_point> seen_end;
    std::vector<int> delays;
    // The bound stops a row whose restarts never come. The longest row needs 192 passes: the first
    // start, eight passes that see an end, and 183 seconds of delays.
    for (int tick = 0; tick < 600 && delays.size() < row.expected_delays.size(); ++tick) {
      // The host's end shows in the pass after its last second.
      if (sys.current && !sys.current->exit && host < row.runs.size() &&
          sys.now - started > std::chrono::seconds(row.runs[host])) {
        sys.current->exit = row.codes[host];
        ++host;
        seen_end = sys.now;
      }
      const std::size_t before = sys.starts.size();
      ASSERT_FALSE(sup.pass(sys.now)) << row.what;
      if (sys.starts.size() != before) {
        started = sys.now;
        if (seen_end) {
          delays.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(sys.now - *seen_end).count()));
        }
      }
      sys.now += 1s;
    }
    EXPECT_EQ(delays, row.expected_delays) << row.what;
  }
}

TEST(SupervisorTest, ExitCode75StopsWithoutARestart) {
  FakeSystem sys;
  sys.epoch = sys.now = SupervisorClock::time_point() + 1000h;
  Supervisor sup(sys, sys.now);
  EXPECT_FALSE(sup.pass(sys.now));
  sys.current->exit = kHostUpdatedExit;
  sys.now += 1s;
  EXPECT_TRUE(sup.pass(sys.now));
  EXPECT_EQ(sup.exit(), std::optional<std::uint32_t>(75));
  EXPECT_EQ(sys.starts.size(), 1u);
}

TEST(SupervisorTest, SessionChangeMovesTheHostAtOnceAndNoConsoleWaits) {
  FakeSystem sys;
  sys.epoch = sys.now = SupervisorClock::time_point() + 1000h;
  sys.failing_starts = 2;  // a back-off that the move must clear
  Supervisor sup(sys, sys.now);
  // Four passes leave room for two failed tries and a good one: with waits of 1 and 2 seconds the
  // tries fall at 0, 1 and 3 seconds.
  for (int i = 0; i < 4; ++i) {
    sup.pass(sys.now);
    sys.now += 1s;
  }
  ASSERT_EQ(sys.starts.size(), 1u);
  // Kept aside because the next start puts a new state into `current`.
  auto first = sys.current;
  sys.console = 3;
  sup.pass(sys.now);
  EXPECT_TRUE(first->ended);
  ASSERT_EQ(sys.starts.size(), 2u);
  EXPECT_EQ(sys.starts[1].first, 3u);
  EXPECT_EQ(sup.backoff(), 1s);

  sys.console = os::kNoConsoleSession;
  auto second = sys.current;
  sup.pass(sys.now);
  EXPECT_TRUE(second->ended);
  // Five more seconds, longer than the one-second back-off, so a start that was merely delayed
  // would show up here.
  for (int i = 0; i < 5; ++i) {
    sys.now += 1s;
    sup.pass(sys.now);
  }
  EXPECT_EQ(sys.starts.size(), 2u);
  EXPECT_FALSE(sup.host_running());
}

}  // namespace
}  // namespace tolvexan::desktop::system
