// Start-up of every run: the log file and its size rule, --env, the log
// filter and the error report, seen from outside the built program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/startup.hpp"
#include "program_runner.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::RunOptions;

// `update` of a copy that runs from its build folder: an error that needs
// neither the network nor a file.
const std::string kReport = "Error: this copy doesn't update itself (a development build, or not installed)\n";

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_startup_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void fill(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }

  fs::path dir_;
};

TEST_F(StartUp, LogFileIsCreatedWithItsFoldersAndTakesBothStreams) {
  fs::path log = dir_ / "a" / "b" / "remote.log";
  auto run = run_program({"--log-file", log.string(), "--env", "TOLVEXAN_LOG=debug", "update"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::string text = read(log);
  // The log lines first, the error report last.
  EXPECT_NE(text.find("DEBUG tolvexan::main: server"), std::string::npos) << text;
  ASSERT_GE(text.size(), kReport.size());
  EXPECT_EQ(text.substr(text.size() - kReport.size()), kReport);
  // Its user's alone, whatever the umask.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A log that an older build left readable by others is narrowed to its
// user and kept; a --log-file that is no plain file is left as it is.
TEST_F(StartUp, LogFileReadableByOthersIsNarrowedAndKept) {
  fs::path log = dir_ / "remote.log";
  fill(log, 10);
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read |
                           fs::perms::others_write);
  auto run = run_program({"--log-file", log.string(), "update"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::string text = read(log);
  EXPECT_EQ(text.substr(0, 10), std::string(10, 'x'));
  EXPECT_NE(text.find(kReport), std::string::npos) << text;

  auto before = fs::status("/dev/null").permissions();
  run = run_program({"--log-file", "/dev/null", "update"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(fs::status("/dev/null").permissions(), before);
}

TEST_F(StartUp, LogFileOfFiveMebibytesIsAppendedToAndOneByteMoreStartsOver) {
  fs::path at_limit = dir_ / "at_limit.log";
  fs::path above = dir_ / "above.log";
  fill(at_limit, 5'242'880);
  fill(above, 5'242'881);

  EXPECT_EQ(run_program({"--log-file", at_limit.string(), "update"}).code, 1);
  EXPECT_EQ(run_program({"update", "--log-file", above.string()}).code, 1);

  EXPECT_EQ(fs::file_size(at_limit), 5'242'880 + kReport.size());
  std::string kept = read(at_limit);
  EXPECT_EQ(kept.substr(0, 16), std::string(16, 'x'));
  EXPECT_EQ(kept.substr(5'242'880), kReport);
  EXPECT_EQ(read(above), kReport);

  // Two runs on one small file: the second appends after the first.
  fs::path twice = dir_ / "twice.log";
  run_program({"--log-file", twice.string(), "update"});
  run_program({"--log-file", twice.string(), "update"});
  EXPECT_EQ(read(twice), kReport + kReport);
}

TEST_F(StartUp, LogFileThatCannotBeMadeEndsTheRunOnStandardError) {
  fill(dir_ / "plain", 1);
  auto run = run_program({"--log-file", (dir_ / "plain" / "sub" / "x.log").string(), "update"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err.rfind("Error: could not create the folder ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\n\nCaused by:\n    "), std::string::npos) << run.err;

  auto folder = run_program({"--log-file", dir_.string(), "update"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err.rfind("Error: could not open the log file ", 0), 0u) << folder.err;
}

TEST_F(StartUp, FilterComesFromTheEnvironmentOrFromEnvAssignments) {
  auto debug_line = [](const testing::Run& run) {
    return run.err.find(" DEBUG tolvexan::main: server http://127.0.0.1:8470, command update\n") != std::string::npos;
  };
  RunOptions debug;
  debug.env["TOLVEXAN_LOG"] = "debug";
  EXPECT_TRUE(debug_line(run_program({"update"}, debug)));
  EXPECT_FALSE(debug_line(run_program({"update"})));  // "warn,tolvexan=info"
  RunOptions broken;
  broken.env["TOLVEXAN_LOG"] = "tolvexan=loud";  // does not parse: the default filter
  EXPECT_FALSE(debug_line(run_program({"update"}, broken)));
  RunOptions other_target;
  other_target.env["TOLVEXAN_LOG"] = "info,other=debug";
  EXPECT_FALSE(debug_line(run_program({"update"}, other_target)));

  // --env is in place before the filter is read...
  EXPECT_TRUE(debug_line(run_program({"update", "--env", "TOLVEXAN_LOG=debug"})));
  // ... but after --server's default was taken from the environment.
  auto server = run_program({"--env", "TOLVEXAN_SERVER=http://elsewhere", "--env", "TOLVEXAN_LOG=debug", "update"});
  EXPECT_TRUE(debug_line(server)) << server.err;

  // The default filter passes errors of the program's own targets; off silences them.
  auto step = run_program({"system-install", "/x.json"});
  EXPECT_NE(step.err.find(" ERROR tolvexan: system-install: /x.json"), std::string::npos) << step.err;
  RunOptions off;
  off.env["TOLVEXAN_LOG"] = "off";
  EXPECT_EQ(run_program({"system-install", "/x.json"}, off).err, "Error: /x.json\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(StartUp, EnvAssignmentsRefusedBySystemEndTheRun) {
  auto run = run_program({"--env", "=x", "update"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Error: could not set \"\" from --env\n\nCaused by:\n    Invalid argument\n");
}

TEST(EnvAssignments, SplitAtTheFirstEqualsSign) {
  ::setenv("TVX_T_KEEP", "kept", 1);
  ::unsetenv("TVX_T_SKIP");
  ASSERT_TRUE(apply_env_assignments({"TVX_T_A=B=C", "TVX_T_EMPTY=", "TVX_T_SKIP", "TVX_T_TWICE=1", "TVX_T_TWICE=2"})
                  .ok());
  EXPECT_STREQ(std::getenv("TVX_T_A"), "B=C");
  EXPECT_STREQ(std::getenv("TVX_T_EMPTY"), "");
  EXPECT_EQ(std::getenv("TVX_T_SKIP"), nullptr);
  EXPECT_STREQ(std::getenv("TVX_T_TWICE"), "2");
  EXPECT_STREQ(std::getenv("TVX_T_KEEP"), "kept");
  EXPECT_TRUE(apply_env_assignments({}).ok());
  EXPECT_FALSE(apply_env_assignments({"=value"}).ok());
}

}  // namespace
}  // namespace tolvexan::desktop
