// The user's firewall rules of an install folder on the emulated firewall,
// and the program chosen for elevated steps.
#include "desktop/install/firewall.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../scoped_env.hpp"
#include "tolvexan/os/firewall.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

// Drives the user's firewall rules through an emulated firewall: an allow adds one inbound rule
// for each program twin of a folder, and a removal picks its rules by folder, not by rule name.
// Fixture tests start from an empty system root named by TOLVEXAN_SYSTEM_ROOT, so the code under
// test and the rules() reader see the same state. The last test needs no such root and checks
// which of two program files is chosen.
class UserFirewallRules : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / "tolvexan_user_firewall";
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.set("TOLVEXAN_SYSTEM_ROOT", root_.string());
  }
  std::vector<std::string> rules() {
    std::vector<std::string> out;
    auto listed = os::Firewall().list_rules();
    EXPECT_TRUE(listed.ok());
    // The EXPECT above has already marked the test failed; returning here keeps the loop from
    // dereferencing a result that holds no list.
    if (!listed.ok()) return out;
    for (const auto& r : *listed) {
      out.push_back(r.name + " " + r.program.string() + (r.direction == os::RuleDirection::in ? " in" : " out") +
                    (r.allow ? " allow" : " block") + (r.enabled ? " on " : " off ") + r.profile);
    }
    return out;
  }
  fs::path root_;
  testing::ScopedEnv env_;
};

TEST_F(UserFirewallRules, AllowAddsBothRulesEachTimeAndRemoveTakesEveryCopy) {
  const fs::path dir = "/home/a b/Programs/tolvexan";
  ASSERT_TRUE(set_user_firewall_rules(true, dir).ok());
  const std::vector<std::string> both{"tolvexan /home/a b/Programs/tolvexan/tolvexanw in allow on any",
                                      "tolvexan (command line) /home/a b/Programs/tolvexan/tolvexan in allow on any"};
  EXPECT_EQ(rules(), both);
  // A second install adds them again; the firewall keeps the duplicates.
  ASSERT_TRUE(set_user_firewall_rules(true, dir).ok());
  EXPECT_EQ(rules().size(), 4u);
  // Another folder's rules of the same names stay when one folder's go.
  ASSERT_TRUE(set_user_firewall_rules(true, "/opt/other").ok());
  // Six rules stand before this call, four for dir and two for /opt/other. One removal has to take
  // all four copies.
  ASSERT_TRUE(set_user_firewall_rules(false, dir).ok());
  EXPECT_EQ(rules(), (std::vector<std::string>{"tolvexan /opt/other/tolvexanw in allow on any",
                                               "tolvexan (command line) /opt/other/tolvexan in allow on any"}));
  // Nothing left to remove is no error.
  ASSERT_TRUE(set_user_firewall_rules(false, dir).ok());
}

TEST_F(UserFirewallRules, ARefusedAddEndsWithNetshsMessage) {
  fs::create_directories(root_ / "firewall");
  std::ofstream(root_ / "firewall" / "fail") << "add\n";
  auto r = set_user_firewall_rules(true, "/opt/t");
  ASSERT_FALSE(r.ok());
  // A prefix test: rfind from position 0 can match only at the start, so 0 means the text begins
  // with "netsh: ".
  EXPECT_EQ(r.error().to_string().rfind("netsh: ", 0), 0u) << r.error().to_string();
  EXPECT_NE(r.error().to_string().back(), '\n');
  EXPECT_TRUE(rules().empty());
}

TEST(ElevatedProgram, TheWindowTwinWhenItIsAFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / "tolvexan_gui_exe";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "tolvexan") << "x";
  EXPECT_EQ(gui_exe_path(dir / "tolvexan"), dir / "tolvexan");
  fs::create_directories(dir / "tolvexanw");  // a folder does not count
  EXPECT_EQ(gui_exe_path(dir / "tolvexan"), dir / "tolvexan");
  // The folder has to go first, since no file can be created under a name that a folder holds.
  fs::remove(dir / "tolvexanw");
  std::ofstream(dir / "tolvexanw") << "x";
  EXPECT_EQ(gui_exe_path(dir / "tolvexan"), dir / "tolvexanw");
}

}  // namespace
}  // namespace tolvexan::desktop
