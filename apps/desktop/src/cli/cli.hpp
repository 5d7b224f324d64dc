// cli/: the command line. Its grammar (cli), the carrying out of a run's
// one command (dispatch), the texts for the person at the console
// (print_out), and the commands that are the console's own: `share` in a
// terminal (terminal, with what a share runs with: share_options), `connect`
// in the viewer window or headless (connect, headless) and `virtual-monitor`
// (virtual_monitor_command). The commands of the other concerns live in
// their folders: account/, remote/, install/, shell/, system/.
//
// The command line: every command, option and argument the program takes,
// and the parse of a run's arguments into `Cli`.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvexan::desktop {

// The options of a screen share: `share`, `remote run` and `remote install`;
// their defaults when the program starts without a command.
struct ShareArgs {
  std::optional<std::string> name;
  bool test_pattern = false;
  bool view_only = false;
  bool no_clipboard = false;
  bool operator==(const ShareArgs&) const = default;
};

struct ConnectArgs {
  std::optional<std::string> computer;
  std::optional<std::string> code;
  bool no_clipboard = false;
  bool headless = false;
  bool operator==(const ConnectArgs&) const = default;
};

struct ShellArgs {
  std::string computer;
  bool operator==(const ShellArgs&) const = default;
};

// The subcommands of `remote`, in the order of its help.
struct RemoteCommand {
  struct Enable { std::optional<std::string> name; };
  struct Run { ShareArgs share; bool no_banner = false; bool system = false; };
  struct Install { ShareArgs share; bool no_banner = false; };
  struct Uninstall {};
  struct StartAtLogin { std::string state; };  // "on" or "off"
  struct Pin {};
  struct Shell { std::string state; };  // "on" or "off"
  struct Service { std::string state; };  // "on" or "off"
  struct VirtualMonitor { std::string state; };  // "auto" or "never"
  struct Rename { std::string name; };
  struct Status {};
  struct Settings {};
  struct Disable {};
  using Value = std::variant<Enable, Run, Install, Uninstall, StartAtLogin, Pin, Shell, Service, VirtualMonitor,
                             Rename, Status, Settings, Disable>;
  Value value;
};

// The command of a run, in the order of the top-level help.
struct CliCommand {
  struct Share { bool window = false; ShareArgs args; };
  struct Remote { RemoteCommand command; };
  struct Signin {};
  struct Signout {};
  struct Computers {};
  struct Connect { ConnectArgs args; };
  struct Shell { ShellArgs args; };
  struct Update {};
  struct Install {};
  struct Uninstall {};
  struct FirewallAllow { std::filesystem::path dir; };
  struct FirewallRemove { std::filesystem::path dir; };
  struct Service {};
  struct SystemInstall { std::filesystem::path settings; };
  struct SystemUninstall { std::optional<std::filesystem::path> dir; };
  struct VirtualMonitor { std::string action; std::optional<std::filesystem::path> dir; };
  using Value = std::variant<Share, Remote, Signin, Signout, Computers, Connect, Shell, Update, Install, Uninstall,
                             FirewallAllow, FirewallRemove, Service, SystemInstall, SystemUninstall, VirtualMonitor>;
  Value value;
};

struct Cli {
  std::string server;
  std::optional<CliCommand> command;
  std::optional<std::filesystem::path> log_file;
  std::vector<std::string> env;
};

// A run that the parser answers itself: help, version (exit code 0, text on
// standard output) or a usage error (exit code 2, text on standard error).
struct ParserExit {
  int code = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParserExit>;

inline constexpr const char* kServerVariable = "TOLVEXAN_SERVER";

// Parses the process's arguments (args[0] is the program as started, whose
// file name the usage texts show). `default_server` is the value of --server
// when neither the option nor TOLVEXAN_SERVER gives one; TOLVEXAN_SERVER is
// read from the environment during this call.
ParseOutcome parse_command_line(std::span<const char* const> args, std::string_view version_text,
                                std::string_view default_server);

// The command word of a parsed command ("share", "firewall-allow" ...).
std::string_view command_word(const CliCommand& command);

}  // namespace tolvexan::desktop
