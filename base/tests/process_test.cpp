// Telling a process from one that gets its id later: its start, its user,
// and a handle that signals it or nothing.
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvexan::base {
namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

char state_of(pid_t pid) {
  char buf[512];
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

timespec seconds_from_now(long s) {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += s;
  return t;
}

TEST(ProcessStart, IsTheProcesssOwnAndGoneWithIt) {
  const auto own = process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(process_start_ticks(static_cast<std::uint32_t>(::getpid())), own);
  EXPECT_FALSE(process_start_ticks(0));
  EXPECT_FALSE(process_start_ticks(0x7ffffffe));

  // A program whose name holds blanks and parentheses, which its stat line
  // shows in parentheses.
  char folder[] = "/tmp/tolvexan-process-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path odd = fs::path(folder) / ") x) (";
  fs::copy_file("/bin/sleep", odd);
  const pid_t child = spawn({odd.string(), "30"});
  const auto started = process_start_ticks(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, *own);
  ::kill(child, SIGKILL);
  while (state_of(child) != 'Z') std::this_thread::yield();
  // Ended, not yet reaped: no start to compare with.
  EXPECT_FALSE(process_start_ticks(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  fs::remove_all(folder);
}

TEST(ProcessStart, ComparedWithTheTimeAFileWasWritten) {
  const auto own = *process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  struct Case {
    long written;  // seconds from now
    bool by;
  } cases[] = {{0, true}, {3600, true}, {-3600, false}};
  for (const auto& c : cases) EXPECT_EQ(started_by(own, seconds_from_now(c.written)), c.by) << c.written;

  // A file written just before a process starts was not written by it.
  const timespec before = seconds_from_now(-1);
  const pid_t child = spawn({"/bin/sleep", "30"});
  const auto started = process_start_ticks(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started_by(*started, before));
  EXPECT_TRUE(started_by(*started, seconds_from_now(0)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessUser, OnlyThisUsersProcessesAreOwn) {
  EXPECT_TRUE(is_own_user_process(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_own_user_process(0));
  EXPECT_FALSE(is_own_user_process(0x7ffffffe));
  if (::geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
  const pid_t other = spawn({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "/bin/sleep", "30"});
  // setpriv changes its user and then becomes sleep.
  const std::string exe = "/proc/" + std::to_string(other) + "/exe";
  std::error_code ec;
  while (fs::read_symlink(exe, ec) != fs::canonical("/bin/sleep")) std::this_thread::yield();
  EXPECT_FALSE(is_own_user_process(static_cast<std::uint32_t>(other)));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(ProcessHandle, SignalsItsProcessUntilItEnds) {
  EXPECT_FALSE(ProcessHandle(0));
  EXPECT_FALSE(ProcessHandle(0x7ffffffe));
  const pid_t child = spawn({"/bin/sleep", "30"});
  ProcessHandle handle(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle.wait_for_end(0));
  EXPECT_TRUE(handle.signal(SIGTERM));
  EXPECT_TRUE(handle.wait_for_end(10000));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Reaped: its id may be anyone's now, and the handle reaches none of them.
  EXPECT_FALSE(handle.signal(SIGKILL));
}

}  // namespace
}  // namespace tolvexan::base
