// Stopping the service before it is set up again or taken away: the wait
// goes on while the service is still ending and fails when it isn't.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../../../tests/support/stand_in_service.hpp"
#include "../running_manager.hpp"
#include "../scoped_env.hpp"
#include "desktop/system/service_setup.hpp"
#include "tolvexan/os/services.hpp"

namespace tolvexan::desktop::system {
namespace {

namespace fs = std::filesystem;
namespace svc = os::services;
using namespace std::chrono_literals;

// The stand-in service: asked to stop, it either reports STOPPED and then
// goes on working for SECONDS before its process ends ("work": a slow exit
// on a busy machine), or reports STOPPING and then waits without taking
// processor time ("hang").
constexpr const char* kAfterStop = R"(mode, seconds = sys.argv[1], float(sys.argv[2])
if mode == "hang":
    say("status 16 3 0 0 0 1 10000 0")
    time.sleep(seconds)
else:
    say("status 16 1 0 0 0 0 0 0")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
)";

class ServiceStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvx-stop-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env_.set("TOLVEXAN_SYSTEM_ROOT", root_.string());
    std::ofstream(root_ / "stand_in.py") << tolvexan::test_support::stand_in_service("tolvexan", kAfterStop);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Registers the stand-in as the service, starts it and waits until it runs.
  void start_stand_in(const std::string& mode, const std::string& seconds) {
    svc::ServiceManager db(root_);
    svc::ServiceConfig config;
    config.program = "/usr/bin/python3";
    config.arguments = {(root_ / "stand_in.py").string(), mode, seconds};
    if (db.exists("tolvexan")) {
      ASSERT_TRUE(db.change("tolvexan", config).ok());
    } else {
      ASSERT_TRUE(db.create("tolvexan", config).ok());
    }
    ASSERT_TRUE(db.start("tolvexan").ok());
    for (;;) {
      auto status = db.query("tolvexan");
      ASSERT_TRUE(status.ok());
      if (status->state == svc::kRunning) break;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Ends the stand-in's process at once, so that the manager's own stop at
  // its end has nothing to wait for.
  void end_stand_in() {
    auto status = svc::ServiceManager(root_).query("tolvexan");
    if (status.ok() && status->pid != 0) ::kill(static_cast<pid_t>(status->pid), SIGKILL);
  }

  fs::path root_;
  testing::ScopedEnv env_;
};

// Its process outlives the quiet time, working: the wait follows it to its
// end, so the next start finds the old one gone.
TEST_F(ServiceStopTest, TheWaitFollowsAServiceThatIsStillEnding) {
  testing::RunningManager manager(root_);
  start_stand_in("work", "3");
  ASSERT_TRUE(stop_service_and_wait(1s, 60s).ok());
  svc::ServiceManager db(root_);
  EXPECT_EQ(db.query("tolvexan").value().state, svc::kStopped);
  EXPECT_TRUE(db.start("tolvexan").ok());
  end_stand_in();
}

// A service that doesn't end is a failed stop, named as one, whether it
// hangs or keeps working past the whole limit.
TEST_F(ServiceStopTest, AStopThatNeverComesIsAnError) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds quiet, limit;
    const char* said;
  };
  for (const Case& c : {Case{"hang", 1s, 60s, "the service did not stop: still stopping after "},
                        Case{"work", 1s, 3s, "the service did not stop: still stopping after 3 s"}}) {
    SCOPED_TRACE(c.mode);
    testing::RunningManager manager(root_);
    start_stand_in(c.mode, "600");
    auto stopped = stop_service_and_wait(c.quiet, c.limit);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().to_string().starts_with(c.said)) << stopped.error().to_string();
    end_stand_in();
  }
}

// Caught while it is still starting, the service takes no stop yet: the
// stop is asked again once it does, so the wait ends with it stopped rather
// than with a service that runs on.
TEST_F(ServiceStopTest, AServiceCaughtStartingIsStoppedOnceItTakesAStop) {
  std::ofstream(root_ / "slow_start.py") << tolvexan::test_support::stand_in_service(
      "tolvexan", "say(\"status 16 1 0 0 0 0 0 0\")\n", "say(\"status 16 2 0 0 0 1 10000 0\")\ntime.sleep(1.5)\n");
  testing::RunningManager manager(root_);
  svc::ServiceManager db(root_);
  svc::ServiceConfig config;
  config.program = "/usr/bin/python3";
  config.arguments = {(root_ / "slow_start.py").string()};
  ASSERT_TRUE(db.create("tolvexan", config).ok());
  ASSERT_TRUE(db.start("tolvexan").ok());
  for (;;) {
    auto status = db.query("tolvexan");
    ASSERT_TRUE(status.ok());
    ASSERT_NE(status->state, svc::kRunning) << "the stand-in was meant to be caught starting";
    if (status->state == svc::kStartPending && status->pid != 0 && status->wait_hint == 10000) break;
    std::this_thread::sleep_for(10ms);
  }
  auto stopped = stop_service_and_wait(5s, 60s);
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_EQ(db.query("tolvexan").value().state, svc::kStopped);
  end_stand_in();
}

}  // namespace
}  // namespace tolvexan::desktop::system
