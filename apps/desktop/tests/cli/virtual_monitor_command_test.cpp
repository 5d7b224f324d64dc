// `virtual-monitor ACTION` run by hand on the emulated device store.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../program_runner.hpp"

namespace tolvexan::desktop {
namespace {

// The steps share one device store and build on each other, so their order matters: the second
// install says "Already" because the first one succeeded.
TEST(VirtualMonitorCommand, InstallOnOffRemoveEachEndWithTheState) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "tolvexan_vm_command";
  // The first step expects "Missing", which a store left by an earlier run would break.
  std::filesystem::remove_all(root);
  testing::RunOptions options;
  options.env = {{"TOLVEXAN_SYSTEM_ROOT", root.string()}, {"TOLVEXAN_LOG", "warn"}};
  const std::string folder = (root / "virtual-display").string();
  struct Step {
    std::vector<std::string> args;
    std::string out;  // the state line's time left out
  } steps[] = {
      {{"virtual-monitor", "state"}, "state: Missing, supported: false"},
      {{"virtual-monitor", "install", "--dir", folder}, "Now\nstate: Off, supported: false"},
      {{"virtual-monitor", "install", "--dir", folder}, "Already\nstate: Off, supported: false"},
      {{"virtual-monitor", "on"}, "state: On, supported: false"},
      {{"virtual-monitor", "off"}, "state: Off, supported: false"},
      {{"virtual-monitor", "remove", "--dir", folder}, "state: Missing, supported: false"},
      // The service's decision on a Windows without the virtual monitor:
      // whatever was installed goes.
      {{"virtual-monitor", "install"}, "Now\nstate: Off, supported: false"},
      {{"virtual-monitor", "prepare"}, "state: Missing, supported: false"},
  };
  for (const auto& step : steps) {
    // Each step is a new process, so the state it reports has to come from the store on disk and
    // not from memory.
    auto run = testing::run_program(step.args, options);
    EXPECT_EQ(run.code, 0) << step.args[1] << ": " << run.err;
    // Cuts a varying ending such as " (12 ms)" and the line end after it, so the rest can be
    // compared exactly.
    EXPECT_EQ(std::regex_replace(run.out, std::regex(" \\([0-9]+ ms\\)\n$"), ""), step.out) << step.args[1];
  }
  // `prepare` must leave no driver folder behind, besides reporting "Missing".
  EXPECT_FALSE(std::filesystem::exists(root / "Program Files" / "tolvexan" / "virtual-display"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tolvexan::desktop
