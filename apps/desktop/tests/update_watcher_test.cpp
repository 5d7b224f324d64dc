// When the remote-access update watcher checks, with `now` passed in, and
// the restart onto a new build through the login task.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/login_item.hpp"
#include "desktop/update_watcher.hpp"
#include "scoped_env.hpp"
#include "tolvexan/os/task_scheduler.hpp"

namespace tolvexan::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ScheduleWatch {
  Clock::time_point start = Clock::time_point() + 1000h;
  UpdateSchedule schedule{start, std::nullopt};
  // The wake-ups of the watcher: every minute, checks included.
  UpdateSchedule::Wake at(std::chrono::seconds t, bool asked = false, bool connected = false,
                          UpdateSchedule::FileTime file = std::nullopt) {
    return schedule.on_wake(start + t, asked, file, connected);
  }
};

TEST(UpdateSchedule, FirstCheckAfterAMinuteThenEveryHalfHour) {
  ScheduleWatch w;
  EXPECT_FALSE(w.at(59s).check);
  EXPECT_TRUE(w.at(60s).check);
  EXPECT_FALSE(w.at(120s).check);
  EXPECT_FALSE(w.at(60s + 1799s).check);
  EXPECT_TRUE(w.at(60s + 1800s).check);
  // A late wake-up counts from itself, not from the due time.
  EXPECT_TRUE(w.at(60s + 1800s + 1800s + 45s).check);
  EXPECT_FALSE(w.at(60s + 1800s + 1800s + 45s + 1799s).check);
}

TEST(UpdateSchedule, ConnectedPostponesByTenMinutesAndAskingChecksAtOnce) {
  ScheduleWatch w;
  // Asked while someone is connected: no check, the next one 600 s later.
  EXPECT_FALSE(w.at(10s, true, true).check);
  EXPECT_EQ(w.schedule.next_check(), w.start + 610s);
  EXPECT_FALSE(w.at(600s).check);
  EXPECT_TRUE(w.at(610s).check);
  // After a failed install the next check waits an hour, but asking wins.
  w.schedule.install_failed(w.start + 620s);
  EXPECT_FALSE(w.at(620s + 3599s).check);
  EXPECT_TRUE(w.at(700s, true).check);
}

TEST(UpdateSchedule, AChangedInstalledFileIsReportedOnce) {
  ScheduleWatch w;
  const auto t1 = std::filesystem::file_time_type::clock::now();
  EXPECT_TRUE(w.at(1s, false, false, t1).installed_file_changed);   // appeared
  EXPECT_FALSE(w.at(2s, false, false, t1).installed_file_changed);  // the same
  EXPECT_TRUE(w.at(3s, false, false, t1 + 1s).installed_file_changed);
  EXPECT_TRUE(w.at(4s).installed_file_changed);  // gone
  EXPECT_FALSE(w.at(5s).installed_file_changed);
}

TEST(RestartOnNewVersion, GoesThroughTheLoginTaskOnceThisProcessCouldHaveEnded) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "tolvexan_restart_task";
  fs::remove_all(root);
  fs::create_directories(root / "config");
  testing::ScopedEnv env;
  env.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
  env.set("TOLVEXAN_CONFIG_DIR", (root / "config").string());
  env.set("XDG_CONFIG_HOME", (root / "xdg").string());
  // The task's program stands in for the new build.
  const std::string xml = "<Task><Actions Context=\"Author\"><Exec><Command>/bin/sleep</Command>"
                          "<Arguments>300</Arguments></Exec></Actions></Task>";
  os::TaskScheduler tasks;
  ASSERT_TRUE(tasks.create(std::string(kLoginTaskName), "\xFF\xFE" + os::utf8_to_utf16le(xml)).ok());

  ::testing::internal::CaptureStdout();
  const auto asked = std::chrono::steady_clock::now();
  auto restarted = restart_on_new_version();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The new version starts in a moment.\n");
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();

  const fs::path pid_file = root / "system/users" / std::to_string(::getuid()) / "tasks" / kLoginTaskName / "pid";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  long pid = 0;
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pid, 0) << "the task never ran";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s) << "it did not wait for this process to end";
  // The pid is written by the process that then becomes the task's program.
  const std::string expected("/bin/sleep\0" "300\0", 15);
  std::string seen;
  while (seen != expected && std::chrono::steady_clock::now() < deadline) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream args;
    args << cmdline.rdbuf();
    seen = args.str();
    if (seen != expected) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(tasks.end(std::string(kLoginTaskName)).ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvexan::desktop
