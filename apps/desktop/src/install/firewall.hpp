// install/: the program on this computer. Installing it for the user and
// removing it (install), its files and the build stamp inside them
// (program_files), the elevated steps and the firewall rules (firewall), the
// login task that starts remote access (login_item), the signed self-update
// (update) and the schedule on which a running remote access looks for one
// (update_watcher).
//
// The elevated steps (a separate run of the program with one hidden command
// and one folder, started through the elevation prompt) and the one such step
// of the per-user install: the inbound firewall rules of its two programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::desktop {

struct FirewallRule {
  std::string name;
  std::filesystem::path program;
};

// "tolvexan" for the window twin in `dir`, then "tolvexan (command line)"
// for the console twin.
std::vector<FirewallRule> user_firewall_rules(const std::filesystem::path& dir);

// `firewall-allow DIR` (true) and `firewall-remove DIR` (false). Adding stops
// at the first rule netsh refuses ("netsh: {}"); removing ignores netsh's
// exit code, so rules that are not there are no error.
Result<void> set_user_firewall_rules(bool allow, const std::filesystem::path& dir);

// The window twin beside `program` when it is there as a file, else
// `program` itself.
std::filesystem::path gui_exe_path(const std::filesystem::path& program);

// Runs `program subcommand dir` elevated and waits for it to end; success
// says only that it ran (its exit code is not looked at), an error that it
// did not (most often: the prompt was refused).
Result<void> run_elevated(const std::filesystem::path& program, std::string_view subcommand,
                          const std::filesystem::path& dir);

}  // namespace tolvexan::desktop
