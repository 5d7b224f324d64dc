#include "tolvexan/os/firewall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <fstream>

#include "tolvexan/os/access_list.hpp"
#include "tolvexan/os/elevation.hpp"

namespace tolvexan::os {
namespace {

namespace fs = std::filesystem;

class SystemRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvx-fw-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("TOLVEXAN_SYSTEM_ROOT", root_.c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise point later tests at a deleted
  // folder.
  void TearDown() override {
    ::unsetenv("TOLVEXAN_SYSTEM_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
};

using FirewallTest = SystemRootTest;

TEST_F(FirewallTest, NetshAddsDeletesAndRepeatsLeaveOneRulePerProgram) {
  const std::vector<std::string> add_w{"advfirewall", "firewall", "add", "rule", "name=tolvexan (service)",
                                       "program=/opt/t/tolvexanw.exe", "dir=in", "action=allow", "enable=yes",
                                       "profile=any"};
  const std::vector<std::string> del_w{"advfirewall", "firewall", "delete", "rule", "name=tolvexan (service)",
                                       "program=/opt/t/tolvexanw.exe"};
  // The first delete has nothing to match, so its result is ignored. The second removes the first
  // round's rule, so two adds leave one rule, not two.
  for (int round = 0; round < 2; ++round) {
    (void)run_netsh(del_w);
    EXPECT_EQ(run_netsh(add_w).exit_code, 0);
  }
  Firewall fw;
  // Differs in name, program and direction, so the deletes below must not touch it.
  ASSERT_TRUE(fw.add_rule({"other", "/opt/t/tolvexan.exe", RuleDirection::out, true}).ok());
  auto rules = fw.list_rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0], (FirewallRule{"tolvexan (service)", "/opt/t/tolvexanw.exe", RuleDirection::in, true}));

  EXPECT_EQ(run_netsh(del_w).exit_code, 0);
  // Deleting what is already gone is reported as a failure with a message, not passed over.
  auto again = run_netsh(del_w);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("No rules match"), std::string::npos);
  EXPECT_EQ(fw.list_rules()->size(), 1u);
}

TEST_F(FirewallTest, RefusesBadArgumentsAndFailsWhenTold) {
  // In order: no command, an unknown direction, no direction, an unknown key, a tab inside a
  // value, and a key given twice.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"advfirewall", "firewall", "add", "rule", "name=x", "dir=sideways", "action=allow"},
           {"advfirewall", "firewall", "add", "rule", "name=x", "action=allow"},
           {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in", "action=allow", "colour=red"},
           {"advfirewall", "firewall", "add", "rule", "name=x\ty", "dir=in", "action=allow"},
           {"advfirewall", "firewall", "add", "rule", "name=x", "name=y", "dir=in", "action=allow"},
       }) {
    EXPECT_NE(run_netsh(args).exit_code, 0) << ::testing::PrintToString(args);
  }
  // A refused command must not leave a rule behind, not even a partial one.
  EXPECT_TRUE(Firewall().list_rules()->empty());

  fs::create_directories(root_ / "firewall");
  // The command below has none of the flaws listed above; the word "add" in this file is what
  // makes it fail.
  std::ofstream(root_ / "firewall" / "fail") << "add\n";
  auto failed = run_netsh({"advfirewall", "firewall", "add", "rule", "name=x", "dir=in", "action=allow"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(Firewall().list_rules()->empty());
}

using AccessListTest = SystemRootTest;

TEST_F(AccessListTest, IcaclsKeepsOnlySystemAndAdministratorsAndLocksTheFolder) {
  const fs::path folder = root_ / "ProgramData" / "tolvexan";
  fs::create_directories(folder);
  // Starts wide open at 0777, so that the 0700 expected at the end is a real change.
  fs::permissions(folder, fs::perms::all);
  // Gives the built-in Users group read access first, to see what the stricter grants below do
  // with an entry they don't name.
  ASSERT_EQ(run_icacls({folder.string(), "/grant", "*S-1-5-32-545:(OI)(CI)R"}).exit_code, 0);
  auto run = run_icacls({folder.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                         "*S-1-5-32-544:(OI)(CI)F"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto list = read_access_list(folder);
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->inherits);
  // The users' grant stays: /grant:r replaces only the grants it names.
  ASSERT_EQ(list->entries.size(), 3u);

  // Writing a list replaces it whole, unlike a grant, so the users' entry is simply left out here.
  // The folder's mode must follow: access for the owner and nobody else.
  ASSERT_TRUE(write_access_list(folder, AccessList{false, {{"S-1-5-18", "F"}, {"S-1-5-32-544", "F"}}}).ok());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A missing path and an unknown switch have different exit codes, 2 and 1.
  EXPECT_EQ(run_icacls({(root_ / "missing").string(), "/inheritance:r"}).exit_code, 2);
  EXPECT_EQ(run_icacls({folder.string(), "/bogus"}).exit_code, 1);
}

using ElevationTest = SystemRootTest;

// The prompt's answer is a plain file's: a link or a FIFO that someone who
// can write the folder put there answers nothing (refused) and is not
// waited on.
TEST_F(ElevationTest, OnlyAPlainPolicyFileAllows) {
  const fs::path folder = root_ / "elevation";
  fs::create_directories(folder);
  // The link's target does say allow, so when the link is refused it is for being a link and not
  // for its content.
  std::ofstream(root_ / "allowing") << "allow\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool runs;
  };
  // A missing policy refuses too. Nothing ever opens the FIFO for writing, so a plain blocking
  // open for reading would hang the test there.
  const Case cases[] = {
      {"none", [](const fs::path&) {}, false},
      {"plain", [](const fs::path& p) { std::ofstream(p) << "allow\n"; }, true},
      {"refusing", [](const fs::path& p) { std::ofstream(p) << "refuse\n"; }, false},
      {"link", [this](const fs::path& p) { fs::create_symlink(root_ / "allowing", p); }, false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false},
  };
  for (const auto& c : cases) {
    const fs::path policy = folder / "policy";
    // Creating a link or a FIFO fails if the name is taken. Removing a link leaves its target
    // alone.
    fs::remove(policy);
    c.make(policy);
    // Each case has a folder name of its own, so the one made by the allowed case cannot be taken
    // for another's.
    const fs::path made = root_ / (std::string("made-") + c.what);
    auto ran = run_elevated_process("/bin/mkdir", "-p", made);
    EXPECT_EQ(ran.ok(), c.runs) << c.what;
    // The folder shows whether the program really ran, whatever the result says. It is looked for
    // at once, so an allowed program must have finished before the call returns.
    EXPECT_EQ(fs::exists(made), c.runs) << c.what;
    if (!c.runs) {
      // All refusals carry the same message, whether the policy said no, was missing or was not a
      // plain file.
      EXPECT_EQ(ran.error().message(), kElevationCancelled) << c.what;
    }
  }
}

}  // namespace
}  // namespace tolvexan::os
