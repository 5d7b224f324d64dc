// Whether a process is a running copy of this program, and open_url.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/platform.hpp"

// These tests check how processes are matched to program files, which web addresses are accepted,
// how an address is opened and how a macOS bundle path is derived. The process tests copy small
// system binaries into a per-test directory, spawn them under chosen names and query them by
// process id while they run, after they exit or after their file is removed. The address test puts
// a script of its own first in line as `xdg-open` and reads back what it received. Spawned
// children must be reaped by the test that started them.
extern char** environ;

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_platform_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a copy of `program` under another file name.
  pid_t start_copy(const std::string& program, const std::string& name, std::vector<std::string> args) {
    fs::path copy = dir_ / name;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    // `argv` points into these strings, so the list must be complete before any pointer is taken
    // and must outlive the spawn.
    std::vector<std::string> words{copy.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  static char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable anchor. In "123 (sleep) S 1" it is at index 10 and the state letter at 12. A
    // missing process leaves the line empty and gives 0.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
  }

  static void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
};

TEST_F(Platform, ARunningCopyRunsThisProgramsFile) {
  EXPECT_FALSE(is_running_program_instance(0));
  // This id fits a signed 32-bit pid but lies above the highest one Linux hands out, so no process
  // can hold it.
  EXPECT_FALSE(is_running_program_instance(0x7ffffffe));
  EXPECT_TRUE(is_running_program_instance(static_cast<std::uint32_t>(::getpid())));

  // A name that begins with the program's is no copy of it.
  for (const char* name : {"TOLVEXAN-old.EXE", "tolvexan-helper", "old-tolvexan", "tolvexanw", "tolvexan"}) {
    pid_t other = start_copy("/bin/sleep", name, {"30"});
    EXPECT_FALSE(is_running_program_instance(static_cast<std::uint32_t>(other))) << name;
    stop(other);
  }

  // The program's file, its twin beside it (an installed copy holds both),
  // and its file as it was before an update replaced it.
  pid_t window_twin = start_copy("/bin/sleep", "tolvexanw", {"30"});
  // One process, started from `tolvexanw`, is asked about under several paths: either twin name in
  // its own directory matches, also when spelled with a "." component, while another name or
  // directory does not.
  struct Case {
    fs::path program;
    bool runs;
  } cases[] = {
      {dir_ / "tolvexanw", true},          {dir_ / "tolvexan", true},          {dir_ / "." / "tolvexan", true},
      {dir_ / "tolvexan-old", false},      {dir_ / "sub" / "tolvexan", false}, {fs::path("/bin/tolvexan"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_program(static_cast<std::uint32_t>(window_twin), c.program), c.runs) << c.program;
  }
  // Unlinking leaves the process running from the deleted file, and it must still match its former
  // path.
  fs::remove(dir_ / "tolvexanw");
  EXPECT_TRUE(runs_program(static_cast<std::uint32_t>(window_twin), dir_ / "tolvexanw"));
  stop(window_twin);
  EXPECT_FALSE(runs_program(static_cast<std::uint32_t>(window_twin), dir_ / "tolvexanw"));
}

TEST_F(Platform, APidFileNamesOnlyTheCopyThatHadStartedWhenItWasWritten) {
  const fs::path file = dir_ / "remote.pid";
  // The temporary stream is closed at the end of this statement, so the id is on disk before the
  // check reads it.
  std::ofstream(file) << ::getpid();
  const auto own = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(pid_file_names_running_copy(file, own));
  // Written before this process started: another process with this id did.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
  EXPECT_FALSE(pid_file_names_running_copy(file, own));
  EXPECT_FALSE(pid_file_names_running_copy(dir_ / "missing", own));
}

TEST_F(Platform, ExitedCopyIsNotRunning) {
  pid_t pid = start_copy("/bin/true", "tolvexanw", {});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state_of(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Until `waitpid` collects it, the exited child stays a zombie: its id still exists and cannot
  // be reused, so the next check sees an exited process, not an absent one.
  ASSERT_EQ(state_of(pid), 'Z');
  EXPECT_FALSE(is_running_program_instance(static_cast<std::uint32_t>(pid)));
  ::waitpid(pid, nullptr, 0);
}

TEST(WebAddress, OnlyHttpAndHttps) {
  EXPECT_TRUE(is_web_address("https://example.org/link?code=AB12"));
  EXPECT_TRUE(is_web_address("HTTP://127.0.0.1:8470/"));
  // The refused forms cover other schemes, a missing host or slash, a leading '-' and embedded
  // whitespace.
  for (const char* refused : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https:", "https://",
                              "https:/x", "-https://x", "https://a b", "https://a\nb", "mailto:a@b", "x-scheme://a"}) {
    EXPECT_FALSE(is_web_address(refused)) << refused;
  }
}

TEST_F(Platform, OpenUrlHandsTheAddressToXdgOpenAsOneArgument) {
  fs::path out = dir_ / "args";
  {
    // The inner block closes the script before it is run, since Linux refuses to execute a file
    // still open for writing.
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << out.string() << "'; done\n";
  }
  fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  // Copied into a string because the pointer from `getenv` may not survive the `setenv` below.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);

  open_url("file:///etc/passwd");  // refused without starting anything
  open_url("https://example.org/a?b=1&c=$(id);d|e`id`");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto read = [&] {
    std::ifstream in(out);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  while (read().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::setenv("PATH", old_path.c_str(), 1);
  // Each argument is printed in its own brackets, so a single pair with `$(id)`, `;` and the
  // backquotes intact shows that no shell split or expanded the address.
  EXPECT_EQ(read(), "[https://example.org/a?b=1&c=$(id);d|e`id`]\n");
}

TEST(AppBundle, OnlyAnAppFolderAroundContentsMacOS) {
  EXPECT_EQ(macos_app_bundle("/Applications/tolvexan.app/Contents/MacOS/tolvexan"),
            fs::path("/Applications/tolvexan.app"));
  EXPECT_EQ(macos_app_bundle("/opt/tolvexan/bin/tolvexan"), std::nullopt);
  EXPECT_EQ(macos_app_bundle("/x/Contents/MacOS/tolvexan"), std::nullopt);
}

}  // namespace
}  // namespace tolvexan::desktop
