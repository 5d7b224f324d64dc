/*
 * Prints the state of remote access in a fixed order: the settings, the start at login, the
 * service and the virtual monitor. Each answer comes through a function in StatusSources, so the
 * report can run on made-up answers, while StatusSources::program() ties it to the real ones. Only
 * the first read of the settings and the login paths can end the report with an error, and lines
 * printed before that stay printed; other answers that are absent become text.
 */
#include "desktop/remote/remote_status.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/platform.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/system/status_pipe.hpp"
#include "host/virtual_monitor.hpp"

namespace tolvexan::desktop {

namespace {

// The name, owner, server and device from the settings pass through here, so that control
// characters in them do not reach the terminal.
std::string shown_text(std::string_view text) { return base::text::strip_control(text); }

}  // namespace

StatusSources StatusSources::program() {
  StatusSources s;
  // The members share their names with the free functions, and within this class's scope the bare
  // name would find the member; `desktop::` in front picks the function.
  s.load_remote_settings = [] { return desktop::load_remote_settings(); };
  s.login_item_paths = []() -> Result<StatusLoginItem> {
    TVX_TRY(auto item, desktop::login_item_paths());
    return StatusLoginItem{item.task_name, item.log_path};
  };
  s.login_task_exists = [](const StatusLoginItem& item) { return desktop::login_task_exists(item.task_name); };
  s.login_task_enabled = [](const StatusLoginItem& item) { return desktop::login_task_enabled(item.task_name); };
  s.running_remote_pid = [] { return desktop::running_remote_pid(); };
  s.service_installed = [] { return system::service_installed(); };
  s.service_running = [] { return system::service_running(); };
  s.query_service_status = [] { return system::query_service_status(); };
  s.program_data_dir = [] { return desktop::program_data_dir(); };
  // The host layer answers only whether the build is Windows 11 or later.
  s.windows_build_number = [] {
    // The report therefore sees 22000 or nothing: 22000 is the lowest number that it takes for
    // Windows 11, so a yes passes its test and a no is an empty optional.
    return host::windows_build_number() ? std::optional<std::uint32_t>(22000) : std::nullopt;
  };
  s.virtual_monitor_state = [] {
    const host::VirtualMonitorState state = host::virtual_monitor_state();
    StatusMonitorState out;
    switch (state.tag) {
      case host::VirtualMonitorState::Missing: out.kind = StatusMonitorState::Kind::Missing; break;
      case host::VirtualMonitorState::Off: out.kind = StatusMonitorState::Kind::Off; break;
      case host::VirtualMonitorState::On: out.kind = StatusMonitorState::Kind::On; break;
      case host::VirtualMonitorState::Broken: out.kind = StatusMonitorState::Kind::Broken; break;
    }
    // Copied for each state, though the report prints it only for Broken.
    out.problem = state.problem;
    return out;
  };
  s.print = print_out;
  return s;
}

Result<void> remote_status_report(const StatusSources& s) {
  // Remote access.
  TVX_TRY(auto saved, s.load_remote_settings());
  // Being off does not end the report: a login task or the service can still be there, and the
  // lines below show it.
  if (!saved) {
    s.print("Remote access is off. Turn it on with:  tolvexan remote enable\n");
  } else {
    s.print("Remote access is on: \"" + shown_text(saved->name) + "\" on " + shown_text(saved->owner) +
            "'s account.\n");
    s.print("Server: " + shown_text(saved->server) + "\nDevice: " + shown_text(saved->device) + "\n");
    s.print(saved->shell ? "Terminal: on (off with:  tolvexan remote shell off)\n"
                         : "Terminal: off (on with:  tolvexan remote shell on)\n");
  }

  // Starting at login.
  TVX_TRY(auto paths, s.login_item_paths());
  // Asked apart from whether it is enabled, because a task that is turned off and a task that is
  // absent need different commands to put right.
  const bool exists = s.login_task_exists(paths);
  const bool enabled = s.login_task_enabled(paths);
  const auto pid = s.running_remote_pid();
  // With id 4120 the line becomes "Starts at login: yes (running, pid 4120)"; without a running
  // copy the path of the log takes that place, as the next spot to look.
  const std::string detail = pid ? "running, pid " + std::to_string(*pid)
                                 : "not running now; log: " + paths.log_file.string();
  if (exists && enabled) {
    s.print("Starts at login: yes (" + detail + ")\n");
  } else if (exists) {
    s.print("Starts at login: no, turned off (" + detail + "); on with:  tolvexan remote start-at-login on\n");
  } else if (pid) {
    s.print("Starts at login: no (running, pid " + std::to_string(*pid) +
            "); turn on with:  tolvexan remote install\n");
  } else {
    s.print("Starts at login: no (turn on with:  tolvexan remote install)\n");
  }

  // The service.
  const bool installed = s.service_installed();
  const bool running = s.service_running();
  // Tested first, so that the answer about running counts only for a service that is installed.
  if (!installed) {
    s.print("Service: none (the lock screen can't be reached; `tolvexan remote service on` sets it up)\n");
  } else if (!running) {
    s.print("Service: installed, not running\n");
  } else {
    // Asked only of a running service, as the answer has to come from the service itself and may
    // not arrive in time.
    const auto status = s.query_service_status();
    const std::string log = s.program_data_dir().string();
    if (!status) {
      // Not a state it did not read: paused or not, nobody knows.
      s.print("Service: running, but the state of its remote access could not be read (no answer from it in time); "
              "its log is in " + log + "\n");
    } else {
      // `get` gives null for a state other than Paused, so only a pause adds words to the line.
      const bool paused = status->state.get<proto::State::Paused>() != nullptr;
      s.print(std::string("Service: running") + (paused ? ", remote access paused from the icon" : "") +
              " (the lock and sign-in screens can be reached; its log is in " + log + ")\n");
    }
  }

  // The virtual monitor: only where the service can add one.
  if (s.service_installed()) {
    const auto build = s.windows_build_number();
    // An unknown build counts as too old, and the order of the tests keeps an empty optional from
    // being read. 22000 passes, 21999 does not.
    if (!build || *build < 22000) {
      s.print("Virtual monitor: none (it needs Windows 11): without a monitor plugged in, whoever connects sees "
              "nothing\n");
    } else {
      bool never = false;
      // This second read cannot fail the report: on an error or a missing file `never` stays false
      // and the line describes the automatic mode.
      if (auto again = s.load_remote_settings(); again.ok() && *again) never = (*again)->no_virtual_monitor;
      const StatusMonitorState state = s.virtual_monitor_state();
      // Starts with a space when it is set and stays empty otherwise, so both lines below can
      // append it as it is. With `never` and a monitor that is installed but off, the line begins
      // "Virtual monitor: never (installed, off)".
      std::string note;
      switch (state.kind) {
        case StatusMonitorState::Kind::Missing:
          // The note announces an installation by the service, which would contradict "never", so
          // it is left out then.
          if (!never) note = " (not installed yet: the service installs it as it starts)";
          break;
        case StatusMonitorState::Kind::Off: note = " (installed, off)"; break;
        case StatusMonitorState::Kind::On: note = " (on now)"; break;
        case StatusMonitorState::Kind::Broken:
          note = " (Windows reports problem " + std::to_string(state.problem) + " with it)";
          break;
      }
      if (never) {
        s.print("Virtual monitor: never" + note +
                "; `tolvexan remote virtual-monitor auto` to add one when no monitor is plugged in\n");
      } else {
        s.print("Virtual monitor: added while someone connects and no monitor is plugged in" + note + "\n");
      }
    }
  }
  return {};
}

}  // namespace tolvexan::desktop
