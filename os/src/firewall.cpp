/*
 * Keeps firewall rules in a tab-separated text file and answers netsh-style commands from it.
 * run_netsh checks the arguments, calls Firewall and turns the outcome into a status and text.
 * Adding and removing both take a lock file, read all the rules, and write the whole file back
 * before letting go. Listing takes no lock and relies on the file being replaced in one step. The
 * format has no escaping, so a rule's fields are checked before it is added.
 */
#include "tolvexan/os/firewall.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "base/atomic_file.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::os {

namespace fs = std::filesystem;

namespace {

// Holds the rule store's lock file while a change reads and rewrites it, so
// two processes changing rules at once lose nothing.
class FirewallLock {
 public:
  // Waits while another process holds the lock.
  explicit FirewallLock(const fs::path& folder) {
    (void)base::make_folders(folder, base::FileAccess::usual);
    // flock belongs to the open file, which a started program would share. O_CLOEXEC closes it
    // there, so a child cannot keep the lock alive.
    fd_ = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FirewallLock() {
    // Closing the descriptor releases the lock; the file itself stays for the next user.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  FirewallLock(const FirewallLock&) = delete;
  FirewallLock& operator=(const FirewallLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool field_ok(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

// Writes the six fields in the order read_rules takes them: name, direction, action, enabled,
// profile, program. A change here must be made there too.
std::string rule_line(const FirewallRule& r) {
  std::string line = r.name;
  line += r.direction == RuleDirection::in ? "\tin" : "\tout";
  line += r.allow ? "\tallow" : "\tblock";
  line += r.enabled ? "\tyes\t" : "\tno\t";
  line += r.profile;
  line += '\t';
  line += r.program.string();
  line += '\n';
  return line;
}

Result<std::vector<FirewallRule>> read_rules(const fs::path& file) {
  std::vector<FirewallRule> rules;
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    // No file means no rules yet. A file that exists but can't be opened must be an error: taken
    // as empty, it would let the next add_rule replace all the rules with one.
    if (!fs::exists(file, ec)) return rules;
    return Error("can't read " + file.string());
  }
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream split(line);
    for (std::string part; std::getline(split, part, '\t');) f.push_back(part);
    // One damaged line fails the whole read, so a change stops before write_rules and the other
    // rules stay as they are in the file.
    if (f.size() != 6) return Error(file.string() + ": a damaged rule line");
    FirewallRule r;
    r.name = f[0];
    r.direction = f[1] == "out" ? RuleDirection::out : RuleDirection::in;
    r.allow = f[2] == "allow";
    r.enabled = f[3] == "yes";
    r.profile = f[4];
    r.program = f[5];
    rules.push_back(std::move(r));
  }
  return rules;
}

Result<void> write_rules(const fs::path& file, const std::vector<FirewallRule>& rules) {
  std::string text;
  for (const auto& r : rules) text += rule_line(r);
  return base::write_file_atomically(file, text);
}

}  // namespace

Firewall::Firewall(fs::path root) : folder_(std::move(root) / "firewall") {}
Firewall::Firewall() : Firewall(system_root()) {}

// Looks for a line in the fail file that is exactly the operation: "add", "delete" or "list".
// Without the file it succeeds.
Result<void> Firewall::check_fail(const char* operation) const {
  std::ifstream in(folder_ / "fail");
  std::string line;
  while (std::getline(in, line)) {
    if (line == operation) return Error(std::string("the firewall refused to ") + operation + " (told to fail)");
  }
  return {};
}

Result<void> Firewall::add_rule(const FirewallRule& rule) {
  // A tab would shift the later fields and a line end would split the rule in two when it is read
  // back.
  if (rule.name.empty() || !field_ok(rule.name) || !field_ok(rule.program.string()) || !field_ok(rule.profile)) {
    return Error("a firewall rule's name, program and profile hold no tab or line end");
  }
  TVX_CHECK(check_fail("add"));
  // Held until the function returns, so it covers both the read and the write; released between
  // them, another process's change could be overwritten.
  FirewallLock lock(folder_);
  if (!lock.held()) return Error("can't lock the firewall's rules");
  TVX_TRY(auto rules, read_rules(folder_ / "rules"));
  // Rules may share a name: nothing looks for an existing one, and remove_rules takes out all that
  // match.
  rules.push_back(rule);
  return write_rules(folder_ / "rules", rules);
}

// Removes the rules with this name, and with this program too unless program is empty. Returns how
// many went; zero is not an error here.
Result<std::size_t> Firewall::remove_rules(const std::string& name, const fs::path& program) {
  TVX_CHECK(check_fail("delete"));
  FirewallLock lock(folder_);
  if (!lock.held()) return Error("can't lock the firewall's rules");
  TVX_TRY(auto rules, read_rules(folder_ / "rules"));
  std::vector<FirewallRule> kept;
  for (auto& r : rules) {
    if (r.name == name && (program.empty() || r.program == program)) continue;
    kept.push_back(std::move(r));
  }
  // Moving rules out leaves the size of the vector unchanged, so with 5 rules and 3 kept this
  // gives 2.
  const std::size_t removed = rules.size() - kept.size();
  // When nothing matched, the file is left untouched.
  if (removed > 0) TVX_CHECK(write_rules(folder_ / "rules", kept));
  return removed;
}

Result<std::vector<FirewallRule>> Firewall::list_rules() const {
  TVX_CHECK(check_fail("list"));
  return read_rules(folder_ / "rules");
}

namespace {

ToolRun netsh_failed(std::string text) { return ToolRun{1, std::move(text) + "\n"}; }

// "key=value" arguments after the verb; repeated or unknown keys are errors.
bool parse_netsh_options(const std::vector<std::string>& args, std::size_t from,
                         std::vector<std::pair<std::string, std::string>>& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    // The key can't be empty but the value can, and it may hold further '=' signs: "program=/a=b"
    // gives the value "/a=b".
    if (eq == std::string::npos || eq == 0) return false;
    std::string key = args[i].substr(0, eq);
    for (auto& [k, v] : out) {
      if (k == key) return false;
    }
    out.emplace_back(std::move(key), args[i].substr(eq + 1));
  }
  return true;
}

// Null means the option was not given, which differs from an empty value. The pointer leads into
// opts, so opts must outlive it and stay unchanged.
const std::string* netsh_option(const std::vector<std::pair<std::string, std::string>>& opts, std::string_view key) {
  for (auto& [k, v] : opts) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

ToolRun run_netsh(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "The syntax supplied for this command is not valid. Check help for the correct syntax.";
  // The expected form is advfirewall firewall <verb> rule, then the options from index 4. The size
  // is tested first, so the fixed positions can be read.
  if (args.size() < 4 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule") {
    return netsh_failed(kUsage);
  }
  std::vector<std::pair<std::string, std::string>> opts;
  if (!parse_netsh_options(args, 4, opts)) return netsh_failed(kUsage);
  const std::string* name = netsh_option(opts, "name");
  if (name == nullptr || name->empty()) return netsh_failed(kUsage);
  Firewall firewall;
  const std::string& verb = args[2];
  if (verb == "add") {
    FirewallRule rule;
    rule.name = *name;
    const std::string* dir = netsh_option(opts, "dir");
    const std::string* action = netsh_option(opts, "action");
    if (dir == nullptr || action == nullptr) return netsh_failed(kUsage);
    if (*dir != "in" && *dir != "out") return netsh_failed(kUsage);
    if (*action != "allow" && *action != "block") return netsh_failed(kUsage);
    rule.direction = *dir == "in" ? RuleDirection::in : RuleDirection::out;
    rule.allow = *action == "allow";
    if (const auto* p = netsh_option(opts, "program")) rule.program = *p;
    // Without this option the rule keeps the default that FirewallRule gives it; profile works the
    // same way.
    if (const auto* e = netsh_option(opts, "enable")) {
      if (*e != "yes" && *e != "no") return netsh_failed(kUsage);
      rule.enabled = *e == "yes";
    }
    if (const auto* p = netsh_option(opts, "profile")) rule.profile = *p;
    // parse_netsh_options lets any key through, so unknown ones are refused here, before the rule
    // is stored.
    for (auto& [k, v] : opts) {
      if (k != "name" && k != "dir" && k != "action" && k != "program" && k != "enable" && k != "profile") {
        return netsh_failed(kUsage);
      }
    }
    auto added = firewall.add_rule(rule);
    if (!added.ok()) return netsh_failed("An error occurred: " + added.error().to_string());
    return ToolRun{0, "Ok.\n\n"};
  }
  if (verb == "delete") {
    const std::string* program = netsh_option(opts, "program");
    // Without a program option the path is empty, which remove_rules takes as any program.
    auto removed = firewall.remove_rules(*name, program ? fs::path(*program) : fs::path());
    if (!removed.ok()) return netsh_failed("An error occurred: " + removed.error().to_string());
    // Firewall reports zero removed as success, but as a command it fails.
    if (*removed == 0) return netsh_failed("No rules match the specified criteria.");
    return ToolRun{0, "\nDeleted " + std::to_string(*removed) + " rule(s).\nOk.\n\n"};
  }
  if (verb == "show") {
    auto rules = firewall.list_rules();
    if (!rules.ok()) return netsh_failed("An error occurred: " + rules.error().to_string());
    std::string out;
    for (const auto& r : *rules) {
      // The name "all" selects every rule, but only for show; delete compares it like any other
      // name.
      if (*name != "all" && r.name != *name) continue;
      out += "Rule Name: " + r.name + "\nDirection: " + (r.direction == RuleDirection::in ? "In" : "Out") +
             "\nAction: " + (r.allow ? "Allow" : "Block") + "\nEnabled: " + (r.enabled ? "Yes" : "No") +
             "\nProfiles: " + r.profile + "\nProgram: " + r.program.string() + "\n\n";
    }
    if (out.empty()) return netsh_failed("No rules match the specified criteria.");
    return ToolRun{0, out + "Ok.\n"};
  }
  return netsh_failed(kUsage);
}

}  // namespace tolvexan::os
