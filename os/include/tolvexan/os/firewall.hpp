// The emulated firewall, and the `netsh advfirewall firewall` command line
// that drives it. Its rules live under the system root:
//   firewall/rules   one rule a line: name, direction, action, enabled,
//                    profile and program, separated by tabs
//   firewall/fail    operation names ("add", "delete", "list") that fail,
//                    one a line, so that tests can make a step fail
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

enum class RuleDirection { in, out };

struct FirewallRule {
  std::string name;
  std::filesystem::path program;
  RuleDirection direction = RuleDirection::in;
  bool allow = true;
  bool enabled = true;
  std::string profile = "any";
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

class Firewall {
 public:
  explicit Firewall(std::filesystem::path root);
  Firewall();  // under system_root()

  // Adds the rule; an equal rule may already exist (the firewall keeps both,
  // as the real one does). Names, programs and profiles with a tab or a line
  // end are refused.
  Result<void> add_rule(const FirewallRule& rule);
  // Removes every rule with this name (and this program, when one is given);
  // answers how many went. None is no error.
  Result<std::size_t> remove_rules(const std::string& name, const std::filesystem::path& program = {});
  Result<std::vector<FirewallRule>> list_rules() const;

 private:
  Result<void> check_fail(const char* operation) const;
  std::filesystem::path folder_;
};

// The output and exit code of a tool run, as a caller that starts the tool
// sees them.
struct ToolRun {
  int exit_code = 0;
  std::string output;
};

// `netsh` with its arguments (each one separately, never one string):
// "advfirewall" "firewall" then "add" "rule" name=... program=... dir=in|out
// action=allow|block [enable=yes|no] [profile=...], or "delete" "rule"
// name=... [program=...], or "show" "rule" name=all|NAME. Answers exit code 1
// and a message for what it does not understand or cannot do, as netsh does;
// a delete that matches nothing answers 1 with "No rules match the specified
// criteria.".
ToolRun run_netsh(const std::vector<std::string>& args);

}  // namespace tolvexan::os
