/*
 * Carries out the subcommands of `remote`: a visitor picks one function for the parsed command,
 * which checks the saved settings where it needs them, acts, and prints the outcome. Account
 * changes are asynchronous flows, each run to its end on a short-lived runtime. Saved settings
 * mean that remote access is on; whether the service is installed decides who runs it, so several
 * commands ask for that too. A declined request for administrator rights is reported as "Nothing
 * changed" and is not an error.
 */
#include "desktop/remote/remote_commands.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/remote_account.hpp"
#include "desktop/account/remote_link.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/remote/pin_choice.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/remote/remote_session.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/remote/remote_status.hpp"
#include "desktop/remote/remote_tray.hpp"
#include "desktop/remote/service_tray.hpp"
#include "desktop/startup.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/system/system_runner.hpp"
#include "desktop/ui/main/main_window.hpp"
#include "host/signalling.hpp"
#include "proto/rest.hpp"
#include "session/pin_proof.hpp"
#include "session/spake2.hpp"

namespace tolvexan::desktop {

namespace {

// Names and servers are printed through this, so control characters in them can't act on the
// terminal.
std::string shown(std::string_view text) { return base::text::strip_control(text); }

// Runs one flow on a runtime of its own, dropped when the flow ends.
template <typename T>
T on_runtime(base::Task<T> flow) {
  base::Runtime runtime;
  // Blocks until the flow is done; the result is taken before the runtime is destroyed.
  return runtime.block_on(std::move(flow));
}

// Everything that can refuse the command without the account flow is checked first, so nobody
// chooses a PIN for an attempt that was bound to fail.
Result<void> enable(const std::string& server, const RemoteCommand::Enable& c) {
  const std::string name = c.name ? *c.name : host::computer_name();
  TVX_TRY(auto saved, load_remote_settings());
  if (saved) {
    return Error("remote access is already on: \"" + shown(saved->name) + "\" on " + shown(saved->owner) +
                 "'s account. Run `tolvexan remote disable` first.");
  }
  // Linked on another server than this app's sign-in, the computer would
  // go on an account that the app's commands don't reach: said before the
  // PIN is asked.
  if (auto elsewhere = sign_in_elsewhere(server)) {
    return Error("`remote enable` would link this computer on " + shown(server) + ", where this app is not signed in\n" +
                 *elsewhere);
  }
  // The server would refuse the name only after the PIN was chosen.
  if (!proto::client_text_accepted(name)) return Error(proto::kClientTextRefused);
  print_out("This adds \"" + shown(name) + "\" to your tolvexan account, so you can reach it from anywhere.\n");
  print_out("You'll need the PIN to connect. It never leaves this computer.\n\n");
  TVX_TRY(auto pin, choose_pin());
  // The PIN is read before the runtime exists, because choose_pin blocks on the input. It is moved
  // into the flow, which leaves no second copy to look after here.
  return on_runtime(remote_enable_flow(server, name, std::move(pin)));
}

// Chooses between three ways to run: as the service's own process, as an icon for an installed
// service, or as remote access inside this login.
Result<void> run(const std::string& server, const RemoteCommand::Run& c) {
  // This has to come before the service check: on a computer with the service installed, a system
  // run would otherwise turn into the icon and share nothing.
  if (c.system) return system::run_remote_as_system(c.share);
  // The service holds remote access for the whole computer: this session
  // only shows its state behind an icon.
  if (system::service_installed()) return run_tray_agent_for_service(server);
  // Without the service, remote access runs here, behind the tray icon.
  auto ran = run_remote_with_tray(c.share, !c.no_banner);
  // Said to the person at the terminal; a copy started at login tells its
  // log, which `remote install` reads and gives its own way out.
  if (!ran.ok() && !c.no_banner && !output_in_log_file() &&
      ran.error().to_string().find(kNoWindowSystem) != std::string::npos) {
    // The hint is added only when four things hold: the run failed, the banner was wanted, the
    // output isn't a log file, and the error text contains kNoWindowSystem. Any other failure is
    // returned as it is.
    return std::move(ran).error().context(
        "Without an X display remote access needs `--no-banner`: `tolvexan remote run --no-banner` starts it without "
        "the banner (as `tolvexan remote install --no-banner` does at login).");
  }
  return ran;
}

// Replaces only the key in the saved settings; server, device and token stay, so the computer
// keeps its place on the account.
Result<void> change_pin() {
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) return Error("remote access is off; turn it on with `tolvexan remote enable`");
  TVX_TRY(auto pin, choose_pin());
  proto::remote::Saved saved = std::move(*loaded);
  // The device goes into the key along with the PIN, so the same PIN gives a key that belongs to
  // this device's settings.
  saved.pin_key = session::derive_pin_key(saved.device, pin);
  // The PIN isn't needed once the key is made, so its text is wiped before anything is written or
  // printed.
  session::wipe_text(pin);
  // Saving comes before the service is refreshed: refresh_service_settings loads the settings from
  // disk again, and sees the change because the key is part of their fingerprint.
  TVX_CHECK(save_remote_settings(saved));
  print_out("PIN changed.\n");
  // This returns nothing, so a service that couldn't take the new key doesn't fail the command;
  // the outcome is logged or printed there.
  if (system::service_installed()) refresh_service_settings();
  // A running remote access keeps the key it started with: the copy started
  // at login is started again (and a start that ends at once is this
  // command's failure); one run by hand is the user's to restart.
  TVX_TRY(auto item, login_item_paths());
  // Both are needed: without a running copy nothing holds the old key, and without a login task
  // there is nothing this command could start again.
  if (running_remote_pid() && login_task_exists(item.task_name)) {
    TVX_CHECK(start_login_task(item));
    print_out("Remote access was restarted to use it.\n");
    return {};
  }
  print_out("If `tolvexan remote run` is running in a terminal, restart it to use the new PIN.\n");
  return {};
}

Result<void> rename(const RemoteCommand::Rename& c) {
  // The name printed is the one the flow hands back, not the one that was typed.
  TVX_TRY(auto name, on_runtime(rename_computer(c.name)));
  print_out("This computer is now \"" + shown(name) + "\".\n");
  return {};
}

Result<void> disable() {
  TVX_TRY(auto removed, on_runtime(remove_computer_from_account()));
  // Nothing to remove counts as success, so running `disable` twice does no harm.
  if (!removed) {
    print_out("Remote access is already off.\n");
    return {};
  }
  print_out(fmt::format("\"{}\" is no longer on {}'s account, and no longer starts at login.\n", shown(removed->name),
                    shown(removed->owner)));
  return {};
}

// Needs saved settings, since a copy started at login would have no account to appear on without
// them.
Result<void> install_at_login(const RemoteCommand::Install& c) {
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) return Error("remote access is off; turn it on first with `tolvexan remote enable`");
  // The options given now are turned back into command-line flags for the copy started at login.
  // View-only without a banner, for example, becomes "--view-only" and "--no-banner".
  std::vector<std::string> flags;
  if (c.share.test_pattern) flags.push_back("--test-pattern");
  if (c.share.view_only) flags.push_back("--view-only");
  if (c.share.no_clipboard) flags.push_back("--no-clipboard");
  if (c.no_banner) flags.push_back("--no-banner");
  TVX_TRY(auto started, install_login_task(flags));
  print_out("\"" + shown(loaded->name) + "\" now starts at login, and is starting now.\n");
  // Not being online yet is no failure: the task is installed, and the user is pointed to the log.
  if (started.online) {
    print_out("Online: reachable from " + shown(loaded->owner) + "'s computers.\n");
  } else {
    print_out("Started; it says what it does in " + started.log_path.string() + "\n");
  }
  return {};
}

Result<void> uninstall_at_login() {
  // The service goes first, and its removal reports its own problems without returning them. A
  // declined or failed removal therefore doesn't keep the login task from being removed next.
  if (system::service_installed()) remove_service_for_uninstall();
  TVX_TRY(auto existed, remove_login_task());
  print_out(existed ? "Remote access no longer starts at login, and is stopped.\n"
                : "Remote access wasn't set to start at login.\n");
  return {};
}

Result<void> start_at_login(const RemoteCommand::StartAtLogin& c) {
  // Any state but "on" turns it off. The line below prints the state that the call returns, not
  // the one asked for.
  TVX_TRY(auto enabled, set_start_at_login(c.state == "on"));
  print_out(std::string("Starts at login: ") + (enabled ? "yes" : "no (it is set up, but turned off)") + "\n");
  return {};
}

// Whether remote access runs in this login, or starts at login: what is
// left once the service is gone.
bool remote_access_runs_here() {
  if (running_remote_pid()) return true;
  auto item = login_item_paths();
  // Login paths that can't be found count as no login task, because this answer only selects a
  // message.
  return item.ok() && login_task_exists(item->task_name);
}

Result<void> remote_service_command(const RemoteCommand::Service& c) {
  const bool on = c.state == "on";
  // Three outcomes are told apart: an error, false when administrator rights were declined, and
  // true when the step is done.
  Result<bool> applied = on ? remote_service_on() : remote_service_off();
  if (!applied.ok()) return std::move(applied).error();
  if (!*applied) {
    print_out("Nothing changed: administrator rights weren't given.\n");
  } else if (on) {
    // Once the service is off, the message depends on what is left: a running copy or a login task
    // means access from this login, and neither means that remote access is off until it is
    // started.
    print_out("Remote access runs as a service: the lock and sign-in screens can be reached too.\n");
  } else if (remote_access_runs_here()) {
    print_out("Remote access runs from your login only (the lock screen can't be reached).\n");
  } else {
    print_out("Remote access is off until `tolvexan remote install` or `tolvexan remote run` starts it.\n");
  }
  return {};
}

Result<void> remote_virtual_monitor_command(const RemoteCommand::VirtualMonitor& c) {
  // Any state but "auto" means never.
  const bool automatic = c.state == "auto";
  const bool had_service = system::service_installed();
  TVX_TRY(auto applied, set_virtual_monitor_mode(automatic));
  if (!applied) {
    print_out("Nothing changed: administrator rights weren't given.\n");
    return {};
  }
  print_out(automatic ? "Virtual monitor: added while someone connects and no monitor is plugged in.\n"
                  : "Virtual monitor: never (without a monitor plugged in, whoever connects sees nothing).\n");
  // Without the service the mode is only saved in the settings, so the user is told which command
  // installs what it takes.
  if (!had_service) print_out("It takes the service, which installs it:  tolvexan remote service on\n");
  return {};
}

// One overload for each kind of command. std::visit needs them all, so a new kind doesn't compile
// until it is handled here.
struct Dispatch {
  // A reference, good only while the caller's string lives; run_remote_command uses the visitor
  // within a single call.
  const std::string& server;

  Result<void> operator()(const RemoteCommand::Enable& c) { return enable(server, c); }
  Result<void> operator()(const RemoteCommand::Run& c) { return run(server, c); }
  Result<void> operator()(const RemoteCommand::Install& c) { return install_at_login(c); }
  Result<void> operator()(const RemoteCommand::Uninstall&) { return uninstall_at_login(); }
  Result<void> operator()(const RemoteCommand::StartAtLogin& c) { return start_at_login(c); }
  Result<void> operator()(const RemoteCommand::Pin&) { return change_pin(); }
  // This system's hosts offer no terminal, whatever STATE asks.
  Result<void> operator()(const RemoteCommand::Shell&) { return Error("there is no terminal on Windows yet"); }
  Result<void> operator()(const RemoteCommand::Service& c) { return remote_service_command(c); }
  Result<void> operator()(const RemoteCommand::VirtualMonitor& c) { return remote_virtual_monitor_command(c); }
  Result<void> operator()(const RemoteCommand::Rename& c) { return rename(c); }
  Result<void> operator()(const RemoteCommand::Status&) {
    return remote_status_report(StatusSources::program());
  }
  Result<void> operator()(const RemoteCommand::Settings&) {
    // Opens the main window at its remote part, with sharing options built from default arguments
    // since this command brings none.
    return ui::main_window::run_main_window(ShareOptions::from_args(server, ShareArgs{}),
                                            ui::main_window::StartMode::Remote);
  }
  Result<void> operator()(const RemoteCommand::Disable&) { return disable(); }
};

}  // namespace

Result<void> run_remote_command(const std::string& server, const RemoteCommand& command) {
  return std::visit(Dispatch{server}, command.value);
}

}  // namespace tolvexan::desktop
