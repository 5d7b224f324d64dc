/*
 * Adds or removes the firewall rules for the two installed programs through netsh, and helps start
 * the right program, with elevation where needed.
 */
#include "desktop/install/firewall.hpp"

#include "base/text.hpp"
#include "desktop/install/program_files.hpp"
#include "tolvexan/os/elevation.hpp"
#include "tolvexan/os/firewall.hpp"

namespace tolvexan::desktop {

namespace fs = std::filesystem;

// Adding and removing both use this list, so the names and paths match.
std::vector<FirewallRule> user_firewall_rules(const fs::path& dir) {
  return {{"tolvexan", dir / kWindowProgram}, {"tolvexan (command line)", dir / kConsoleProgram}};
}

Result<void> set_user_firewall_rules(bool allow, const fs::path& dir) {
  for (const auto& rule : user_firewall_rules(dir)) {
    std::vector<std::string> args{"advfirewall", "firewall", allow ? "add" : "delete", "rule",
                                  "name=" + rule.name, "program=" + rule.program.string()};
    // These settings describe a new rule; a delete selects by name and program alone.
    if (allow) args.insert(args.end(), {"dir=in", "action=allow", "enable=yes", "profile=any"});
    const os::ToolRun run = os::run_netsh(args);
    // A failed delete is passed over, so removing absent rules succeeds; a failed add stops the
    // loop.
    if (allow && run.exit_code != 0) {
      const std::string said = base::utf8::decode_lossy(run.output);
      return Error("netsh: " + std::string(base::utf8::trim(said)));
    }
  }
  return {};
}

fs::path gui_exe_path(const fs::path& program) {
  const fs::path twin = program.parent_path() / kWindowProgram;
  std::error_code ec;
  // The error code overload does not throw; if the check fails, the given program is used.
  if (fs::is_regular_file(twin, ec)) return twin;
  return program;
}

Result<void> run_elevated(const fs::path& program, std::string_view subcommand, const fs::path& dir) {
  return os::run_elevated_process(program, subcommand, dir);
}

}  // namespace tolvexan::desktop
