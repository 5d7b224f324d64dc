/*
 * Checks how host events change the status given to the pipe, and how a pausable run obeys the
 * commands that come back from it. RunnerRig stands in for the pipe, the paused marker and the
 * host loop: the run hands its status receiver and command sender to the fake pipe server, which
 * keeps them for the test. A test then sends a command and polls with until() for its effect,
 * because the run works on the runtime's own threads. The parts capture the rig by pointer, so the
 * rig has to outlive the run.
 */
#include "desktop/system/system_runner.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/select.hpp"
#include "desktop/install/update_watcher.hpp"

namespace tolvexan::desktop::system {
namespace {

using namespace std::chrono_literals;
using host::HostEvent;

proto::Person person(std::string email, std::string name) { return proto::Person{std::move(email), std::move(name)}; }

TEST(PipeStateTest, HostEventsChangeTheStatusOnlyWhenItDiffers) {
  struct Step {
    HostEvent event;
    // Expected both of the return value and of the receiver's changed flag.
    bool changes;
    proto::State state_after;
  };
  const std::vector<Step> steps{
      {HostEvent{host::HostEvent::Connecting{person("a@x", "A")}}, false, proto::State::Starting{}},
      {HostEvent{host::HostEvent::Online{}}, true, proto::State::Online{}},
      {HostEvent{host::HostEvent::Online{}}, false, proto::State::Online{}},
      {HostEvent{host::HostEvent::Connected{person("a@x", "A")}}, true, proto::State::Connected{person("a@x", "A")}},
      {HostEvent{host::HostEvent::Connected{person("a@x", "A")}}, false, proto::State::Connected{person("a@x", "A")}},
      {HostEvent{host::HostEvent::Connected{person("b@x", "A")}}, true, proto::State::Connected{person("b@x", "A")}},
      {HostEvent{host::HostEvent::Connected{person("b@x", "B")}}, true, proto::State::Connected{person("b@x", "B")}},
      {HostEvent{host::HostEvent::Ended{"over"}}, true, proto::State::Online{}},
      {HostEvent{host::HostEvent::Offline{"gone"}}, true, proto::State::Offline{}},
      {HostEvent{host::HostEvent::HostName{"renamed"}}, true, proto::State::Offline{}},
  };
  // One channel serves all the steps, so each starts from the state the step before it left; their
  // order matters. The last step changes only the name, which counts as a change although the
  // state stays Offline.
  auto [tx, rx] = base::watch(proto::Status{"office-pc", proto::State::Starting{}});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(publish_pipe_state_from_event(tx, steps[i].event), steps[i].changes) << "step " << i;
    // Has to come before borrow_and_update(), which marks the value as seen and so clears the flag
    // for the next step.
    EXPECT_EQ(rx.has_changed(), steps[i].changes) << "step " << i;
    EXPECT_EQ(rx.borrow_and_update().state, steps[i].state_after) << "step " << i;
  }
  EXPECT_EQ(rx.borrow().name, "renamed");
  EXPECT_TRUE(publish_pipe_state_paused(tx));
  EXPECT_FALSE(publish_pipe_state_paused(tx));
  EXPECT_TRUE(publish_pipe_state_starting(tx));
}

// The runner with its pipe, its marker and its host loop in the test's hands.
struct RunnerRig {
  // Guards the fields below, which the parts touch on runtime threads while the test reads them on
  // its own.
  std::mutex mutex;
  // Empty until the run starts its pipe server, so a wait that may come earlier has to test it
  // before reading through it.
  std::optional<base::WatchReceiver<proto::Status>> status;
  std::optional<base::UnboundedSender<proto::CommandKind>> commands;
  bool marker = false;
  bool marker_write_fails = false;
  std::vector<std::string> printed;
  int sessions = 0;
  int disconnects = 0;
  base::CancellationToken end_session;  // ends the current session by itself

  SystemRunnerParts parts() {
    SystemRunnerParts p;
    p.pipe_server = [this](base::WatchReceiver<proto::Status> s, base::UnboundedSender<proto::CommandKind> c,
                           base::CancellationToken) {
      std::lock_guard lock(mutex);
      status.emplace(std::move(s));
      commands.emplace(std::move(c));
      // The server's task ends at once, but the channel stays open because the rig holds the
      // command sender.
      return base::sleep_for(0s);
    };
    p.print = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      printed.emplace_back(line);
    };
    p.paused_marker_valid = [this] {
      std::lock_guard lock(mutex);
      return marker;
    };
    p.set_paused_marker = [this](bool paused) -> Result<void> {
      std::lock_guard lock(mutex);
      // Only setting the marker can fail; clearing it still works.
      if (marker_write_fails && paused) return Error("disk full");
      marker = paused;
      return {};
    };
    p.session_parts = [this] {
      SessionLoopParts s;
      s.print = [](std::string_view) {};
      s.update_loop = [](std::string, SessionActive, base::OneshotSender<base::Unit> notice) -> base::Task<void> {
        // The sender stays in this coroutine's frame through the long sleep, neither used nor
        // dropped, so no update is announced during a test.
        auto kept = std::move(notice);
        co_await base::sleep_for(24h);
      };
      // A coroutine lambda reaches its captures through the closure object, so that object has to
      // stay alive for as long as the session runs.
      s.host_loop = [this](host::RemoteHostSettings, host::HostEventSender events, base::CancellationToken stop,
                           std::shared_ptr<host::DisconnectReceiver> disconnect) -> base::Task<Result<void>> {
        {
          // Released before the first co_await: a std::mutex must be unlocked by the thread that
          // locked it, and a coroutine may resume on another.
          std::lock_guard lock(mutex);
          ++sessions;
        }
        events.send(HostEvent{host::HostEvent::Online{}});
        for (;;) {
          // Made anew in each round, since select() consumes them. Index 0 is the run's stop, 1
          // the test's own end and 2 a disconnect; only the last is counted and keeps the session
          // going.
          auto stopped = stop.cancelled();
          auto ended = end_session.cancelled();
          auto asked = disconnect->recv();
          auto woke = co_await base::select(std::move(stopped), std::move(ended), std::move(asked));
          if (woke.index() != 2) break;
          std::lock_guard lock(mutex);
          ++disconnects;
        }
        co_return Result<void>();
      };
      return s;
    };
    return p;
  }

  // Polls every 5 ms for up to 10 seconds. `f` runs with the mutex held, so it must not call
  // state() or send(), which lock it again. A timeout fails the test but returns only from here,
  // and the test goes on with its next line.
  template <typename F>
  void until(F f, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (f()) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(5ms);
    }
  }
  proto::State state() {
    std::lock_guard lock(mutex);
    return status->borrow().state;
  }
  void send(proto::CommandKind k) {
    std::lock_guard lock(mutex);
    commands->send(k);
  }
};

proto::remote::Saved computer() {
  proto::remote::Saved s;
  s.server = "http://127.0.0.1:9";
  s.device = "d";
  s.token = "t";
  s.name = "office-pc";
  s.owner = "o@x";
  s.no_virtual_monitor = true;
  return s;
}

TEST(SystemRunnerTest, PauseStopsTheSessionUntilResumeAndDisconnectReachesTheHost) {
  base::Runtime runtime(2);
  RunnerRig rig;
  // Subscribed before the run starts, so that a request made at any point of it would show as a
  // change.
  auto check_asked = subscribe_check_updates_now();
  auto run = runtime.spawn(run_pausable_remote(computer(), ShareOptions{}, rig.parts()));
  rig.until([&] { return rig.status && rig.sessions == 1; }, "the first session");
  rig.until([&] { return rig.status->borrow().state == proto::State(proto::State::Online{}); }, "online");

  rig.send(proto::CommandKind::Disconnect);
  // Waited for before the pause is sent, since a session that has already stopped could no longer
  // count the disconnect.
  rig.until([&] { return rig.disconnects == 1; }, "the disconnect");
  rig.send(proto::CommandKind::Resume);  // ignored while running
  rig.send(proto::CommandKind::Pause);
  rig.until([&] { return rig.status->borrow().state == proto::State(proto::State::Paused{}); }, "paused");
  EXPECT_TRUE(rig.marker);
  // While paused, only resume counts.
  rig.send(proto::CommandKind::Pause);
  rig.send(proto::CommandKind::Disconnect);
  rig.send(proto::CommandKind::CheckUpdates);
  // Commands arrive in the order sent, so once the second session exists the three before this one
  // have been dealt with.
  rig.send(proto::CommandKind::Resume);
  rig.until([&] { return rig.sessions == 2; }, "the session after resume");
  rig.until([&] { return rig.status->borrow().state == proto::State(proto::State::Online{}); }, "online again");
  // The commands of the pause left nothing behind: no second pause, no
  // disconnect of the new session.
  EXPECT_FALSE(rig.marker);
  EXPECT_EQ(rig.disconnects, 1);
  {
    // Exactly two lines: the second Pause, sent while already paused, printed nothing.
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.printed, (std::vector<std::string>{
                               "Paused from the icon: offline until resumed or the computer restarts.",
                               "Resumed from the icon."}));
  }
  // A check for updates reaches the update watcher only while running.
  EXPECT_FALSE(check_asked.has_changed()) << "asked while paused";
  rig.send(proto::CommandKind::CheckUpdates);
  rig.until([&] { return check_asked.has_changed(); }, "the update watcher asked to check");
  // A session that ends by itself without a pause ends the run.
  rig.end_session.cancel();
  // Waits with a limit first, so that a run that never ends fails here instead of blocking in the
  // join.
  ASSERT_TRUE(run.wait_blocking_for(10s));
  EXPECT_TRUE(run.join_blocking().ok());
}

TEST(SystemRunnerTest, AValidMarkerStartsPausedAndAFailedMarkerWriteEndsTheRun) {
  base::Runtime runtime(2);
  {
    RunnerRig rig;
    // Set before the run is spawned, so that its first look at the marker finds it.
    rig.marker = true;
    auto run = runtime.spawn(run_pausable_remote(computer(), ShareOptions{}, rig.parts()));
    rig.until([&] { return rig.status && rig.status->borrow().state == proto::State(proto::State::Paused{}); },
              "paused at the start");
    EXPECT_EQ(rig.sessions, 0);
    // The pipe server's end closes the commands: a paused run ends.
    {
      std::lock_guard lock(rig.mutex);
      rig.commands.reset();
    }
    ASSERT_TRUE(run.wait_blocking_for(10s));
    EXPECT_TRUE(run.join_blocking().ok());
    EXPECT_EQ(rig.sessions, 0);
  }
  {
    RunnerRig rig;
    rig.marker_write_fails = true;
    auto run = runtime.spawn(run_pausable_remote(computer(), ShareOptions{}, rig.parts()));
    rig.until([&] { return rig.sessions == 1; }, "the session");
    rig.send(proto::CommandKind::Pause);
    // The session still stops; with no marker the run is over.
    ASSERT_TRUE(run.wait_blocking_for(10s));
    EXPECT_TRUE(run.join_blocking().ok());
    // Read through the receiver that the rig still holds after the run is over.
    EXPECT_NE(rig.state(), proto::State(proto::State::Paused{}));
  }
}

}  // namespace
}  // namespace tolvexan::desktop::system
