/*
 * Routes one parsed command line to the function that carries it out. run_command opens the main
 * window when no command was given; otherwise it visits the command's variant with Dispatch, whose
 * overloads hand the server address and the command's own arguments to the account, viewer,
 * sharing, install or system code. The Result of the chosen function goes back unchanged, so the
 * caller decides how to report it.
 */
#include "desktop/cli/dispatch.hpp"

#include <cstdio>
#include <utility>

#include "base/log.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/cli/connect.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/cli/terminal.hpp"
#include "desktop/cli/virtual_monitor_command.hpp"
#include "desktop/install/firewall.hpp"
#include "desktop/install/install.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/install/update.hpp"
#include "desktop/remote/remote_commands.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/system/service.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/ui/main/main_window.hpp"

namespace tolvexan::desktop {

namespace {

// The administrator steps log their failure before the report follows.
Result<void> logged(std::string_view step, Result<void> result) {
  // Passes the result through untouched; success writes nothing here, and a failure is logged
  // under the step's name.
  if (!result.ok()) TVX_ERROR("tolvexan", "{}: {}", step, result.error().to_string());
  return result;
}

// The visitor for std::visit, with one overload for each command type. A new alternative in the
// command variant needs an overload here, or the visit does not compile. Overloads for local
// steps, such as install, firewall and service, do not use the server.
struct Dispatch {
  std::string server;

  Result<void> operator()(const CliCommand::Share& c) {
    // Both ways of sharing build their options through from_args, so a flag means the same in the
    // window and in the terminal.
    if (c.window) return ui::main_window::run_main_window(ShareOptions::from_args(server, c.args),
                                                          ui::main_window::StartMode::Share);
    return share_in_terminal(ShareOptions::from_args(server, c.args));
  }
  Result<void> operator()(const CliCommand::Remote& c) { return run_remote_command(server, c.command); }
  Result<void> operator()(const CliCommand::Signin&) { return run_signin(server); }
  Result<void> operator()(const CliCommand::Signout&) { return run_signout(server); }
  Result<void> operator()(const CliCommand::Computers&) { return run_computers(server); }
  Result<void> operator()(const CliCommand::Connect& c) { return run_connect(server, c.args); }
  Result<void> operator()(const CliCommand::Shell& c) { return run_shell_command(server, c.args); }
  Result<void> operator()(const CliCommand::Update&) { return run_update_command(server); }
  Result<void> operator()(const CliCommand::Install&) {
    // A failed install returns here, before the success line is printed.
    TVX_TRY(auto gui, install_for_user());
    std::printf("Installed: %s\n", gui.c_str());
    return {};
  }
  Result<void> operator()(const CliCommand::Uninstall&) { return uninstall_for_user(); }
  Result<void> operator()(const CliCommand::FirewallAllow& c) { return set_user_firewall_rules(true, c.dir); }
  Result<void> operator()(const CliCommand::FirewallRemove& c) { return set_user_firewall_rules(false, c.dir); }
  Result<void> operator()(const CliCommand::Service&) { return system::run_service_dispatcher(); }
  Result<void> operator()(const CliCommand::SystemInstall& c) {
    return logged("system-install", system::system_install(c.settings));
  }
  Result<void> operator()(const CliCommand::SystemUninstall&) {
    return logged("system-uninstall", system::system_uninstall());
  }
  Result<void> operator()(const CliCommand::VirtualMonitor& c) { return run_virtual_monitor_command(c.action, c.dir); }
};

}  // namespace

Result<void> run_command(Cli cli) {
  // Logged first, because both paths below move cli.server away.
  TVX_DEBUG("tolvexan::main", "server {}, command {}", cli.server,
            cli.command ? command_word(*cli.command) : std::string_view("none"));
  if (!cli.command) {
    return ui::main_window::run_main_window(ShareOptions::from_args(std::move(cli.server), ShareArgs{}),
                                            ui::main_window::StartMode::Home);
  }
  // Only the server is moved out; the command stays in cli, which outlives the visit, so the
  // overloads can take it by reference.
  return std::visit(Dispatch{std::move(cli.server)}, cli.command->value);
}

}  // namespace tolvexan::desktop
