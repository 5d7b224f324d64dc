// The emulated Task Scheduler's deferred start: it waits for the running
// instance to end and then becomes the new one; and what its record of the
// instance names.
#include "tolvexan/os/task_scheduler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/process.hpp"

extern char** environ;

namespace tolvexan::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeferredTaskStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvx-tasks-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("TOLVEXAN_SYSTEM_ROOT", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    (void)TaskScheduler().end(kTask);
    ::unsetenv("TOLVEXAN_SYSTEM_ROOT");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  long recorded_pid() {
    std::ifstream in(root_ / "users" / std::to_string(::getuid()) / "tasks" / kTask / "pid");
    long pid = 0;
    in >> pid;
    return pid;
  }
  static std::string cmdline(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static constexpr const char* kTask = "tolvexan remote access";
  fs::path root_;
};

// Whoever asks for a run (the main window, which lives on) is not left
// with a zombie of each instance that ended: the scheduler reaps it.
TEST_F(DeferredTaskStart, AnInstanceThatEndedLeavesNoZombieBehind) {
  TaskScheduler tasks;
  const std::string xml = "<Task><Actions Context=\"Author\"><Exec><Command>/bin/true</Command>"
                          "</Exec></Actions></Task>";
  ASSERT_TRUE(tasks.create(kTask, "\xFF\xFE" + utf8_to_utf16le(xml)).ok());
  ASSERT_TRUE(tasks.run(kTask).ok());
  const long pid = recorded_pid();
  ASSERT_GT(pid, 0);
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(proc)) << "instance " << pid << " is still there (a zombie)";
}

TEST_F(DeferredTaskStart, WaitsForTheRunningInstanceThenBecomesTheNewOne) {
  TaskScheduler tasks;
  const std::string xml = "<Task><Actions Context=\"Author\"><Exec><Command>/bin/sleep</Command>"
                          "<Arguments>300</Arguments></Exec></Actions></Task>";
  ASSERT_TRUE(tasks.create(kTask, "\xFF\xFE" + utf8_to_utf16le(xml)).ok());
  ASSERT_TRUE(tasks.run(kTask).ok());
  const long first = recorded_pid();
  ASSERT_GT(first, 0);

  ASSERT_TRUE(tasks.run_later(kTask, 50ms).ok());
  // The first instance still runs: the deferred start holds back. Ending it
  // (and reaping it, as this test is its parent) lets the new one in.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorded_pid(), first);
  ::kill(static_cast<pid_t>(first), SIGTERM);
  ::waitpid(static_cast<pid_t>(first), nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  long next = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    next = recorded_pid();
    if (next > 0 && next != first && cmdline(next) == std::string("/bin/sleep\0" "300\0", 15)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(next, first);
  EXPECT_EQ(cmdline(next), std::string("/bin/sleep\0" "300\0", 15));
  // It is the task's instance like any other: ending the task ends it.
  ASSERT_TRUE(tasks.end(kTask).ok());
  EXPECT_TRUE(::kill(static_cast<pid_t>(next), 0) != 0 || cmdline(next).empty()) << "it still runs";

  EXPECT_FALSE(tasks.run_later("no such task", 0ms).ok());
}

// The task's record names its instance only while the process with that id
// is the one recorded: one that got the id later is neither the instance
// (a new start is not held back by it) nor ended with the task.
TEST_F(DeferredTaskStart, OnlyTheRecordedProcessIsTheInstance) {
  TaskScheduler tasks;
  const std::string xml = "<Task><Actions Context=\"Author\"><Exec><Command>/bin/sleep</Command>"
                          "<Arguments>300</Arguments></Exec></Actions></Task>";
  ASSERT_TRUE(tasks.create(kTask, "\xFF\xFE" + utf8_to_utf16le(xml)).ok());
  const fs::path record = root_ / "users" / std::to_string(::getuid()) / "tasks" / kTask / "pid";
  ASSERT_TRUE(tasks.run(kTask).ok());
  const long first = recorded_pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(tasks.end(kTask).ok());
  ::waitpid(static_cast<pid_t>(first), nullptr, 0);

  const auto start_of = [](pid_t pid) { return std::to_string(*base::process_start_ticks(static_cast<std::uint32_t>(pid))); };
  struct Case {
    const char* what;
    std::function<std::string(pid_t)> record;
    int age_s;  // the record's time, seconds before now
    bool instance;
  } cases[] = {
      {"its id and start", [&](pid_t p) { return std::to_string(p) + " " + start_of(p); }, 0, true},
      {"its id and another start", [&](pid_t p) { return std::to_string(p) + " " + start_of(p) + "1"; }, 0, false},
      {"an older build's record, written after it started", [](pid_t p) { return std::to_string(p); }, 0, true},
      {"an older build's record, written before it started", [](pid_t p) { return std::to_string(p); }, 3600, false},
  };
  for (const auto& c : cases) {
    pid_t holder = 0;
    std::string sleep = "/bin/sleep", seconds = "300";
    char* argv[] = {sleep.data(), seconds.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&holder, argv[0], nullptr, nullptr, argv, environ), 0);
    std::ofstream(record, std::ios::trunc) << c.record(holder);
    fs::last_write_time(record, fs::last_write_time(record) - std::chrono::seconds(c.age_s));
    EXPECT_EQ(tasks.running(kTask), c.instance) << c.what;
    if (!c.instance) {
      // A start goes ahead, and the new instance is the one recorded.
      ASSERT_TRUE(tasks.run(kTask).ok());
      EXPECT_NE(recorded_pid(), holder) << c.what;
      EXPECT_TRUE(tasks.running(kTask)) << c.what;
      const long started = recorded_pid();
      ASSERT_TRUE(tasks.end(kTask).ok());
      ::waitpid(static_cast<pid_t>(started), nullptr, 0);
      std::ofstream(record, std::ios::trunc) << c.record(holder);
      fs::last_write_time(record, fs::last_write_time(record) - std::chrono::seconds(c.age_s));
    }
    ASSERT_TRUE(tasks.end(kTask).ok());
    int status = 0;
    if (c.instance) {
      EXPECT_EQ(::waitpid(holder, &status, 0), holder) << c.what;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.what;
    } else {
      EXPECT_EQ(::waitpid(holder, &status, WNOHANG), 0) << c.what << ": ended with the task";
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace tolvexan::os
