// The emulated Task Scheduler's deferred start: it waits for the running
// instance to end and then becomes the new one.
#include "tolvexan/os/task_scheduler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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

}  // namespace
}  // namespace tolvexan::os
