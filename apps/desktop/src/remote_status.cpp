/*
 * Prints the `remote status` report in a fixed order: remote access, start at login, the service,
 * the virtual monitor. The report asks its questions and prints its lines through the functions in
 * `StatusSources`, so it can run against other sources without touching this computer. Only two
 * failures end it early: loading the settings, before anything is printed, and finding the login
 * item's paths, after the first section is out. Other gaps, such as a service that does not
 * answer, only change the wording.
 */
#include "desktop/remote_status.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "desktop/platform.hpp"
#include "desktop/remote_settings.hpp"
#include "desktop/settings_folder.hpp"

namespace tolvexan::desktop {

namespace {

std::string shown_text(std::string_view text) { return base::text::strip_control(text); }

void print_to_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The id in remote.pid when a copy of this program runs with it.
std::optional<std::uint32_t> pid_of_running_remote_copy() {
  auto path = remote_pid_path();
  if (!path.ok()) return std::nullopt;
  std::ifstream in(*path);
  std::string text;
  // Ten characters are enough for the largest 32-bit id, 4294967295, and few enough that the sum
  // below can't overflow 64 bits.
  if (!in || !std::getline(in, text) || text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : text) {
    // Digits only: a sign or a blank makes the whole file count as naming no process. "4312"
    // builds up as 4, 43, 431, 4312.
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The length test alone lets 9999999999 through, which would be cut to a wrong id by the cast.
  if (pid == 0 || pid > 0xFFFFFFFFu) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(pid);
  // The file can outlast its process, and the system may give the id to another program, so the
  // number alone proves nothing.
  if (!is_running_program_instance(id)) return std::nullopt;
  return id;
}

}  // namespace

StatusSources StatusSources::program() {
  StatusSources s;
  // The namespace is spelled out because the plain name would find this struct's member of the
  // same name first.
  s.load_remote_settings = [] { return desktop::load_remote_settings(); };
  s.login_item_paths = []() -> Result<StatusLoginItem> {
    TVX_TRY(auto folder, config_dir());
    return StatusLoginItem{"tolvexan", folder / "remote.log"};
  };
  s.login_task_exists = [](const StatusLoginItem&) { return false; };
  s.login_task_enabled = [](const StatusLoginItem&) { return false; };
  s.running_remote_pid = [] { return pid_of_running_remote_copy(); };
  s.service_installed = [] { return false; };
  s.service_running = [] { return false; };
  s.query_service_status = [] { return std::optional<proto::Status>(); };
  s.program_data_dir = [] { return std::filesystem::path(); };
  s.windows_build_number = [] { return std::optional<std::uint32_t>(); };
  s.virtual_monitor_state = [] { return StatusMonitorState{}; };
  s.print = print_to_stdout;
  return s;
}

Result<void> remote_status_report(const StatusSources& s) {
  // Remote access.
  TVX_TRY(auto saved, s.load_remote_settings());
  // "On" means that settings are saved, not that anything runs right now; the next sections tell
  // that.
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
  const bool exists = s.login_task_exists(paths);
  const bool enabled = s.login_task_enabled(paths);
  const auto pid = s.running_remote_pid();
  // Shared by the two cases below in which a login task exists. With process 4312 it reads
  // "running, pid 4312", otherwise it names the log to look into.
  const std::string detail = pid ? "running, pid " + std::to_string(*pid)
                                 : "not running now; log: " + paths.log_file.string();
  // `enabled` matters only together with `exists`. Without a task, a running copy is still
  // reported, as it can have been started by hand.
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
  if (!installed) {
    s.print("Service: none (the lock screen can't be reached; `tolvexan remote service on` sets it up)\n");
  } else if (!running) {
    s.print("Service: installed, not running\n");
  } else {
    const auto status = s.query_service_status();
    // Needs an answer from the service. Without one the line says just "running", not that the
    // state is unknown.
    const bool paused = status && status->state.get<proto::State::Paused>() != nullptr;
    s.print(std::string("Service: running") + (paused ? ", remote access paused from the icon" : "") +
            " (the lock and sign-in screens can be reached; its log is in " + s.program_data_dir().string() + ")\n");
  }

  // The virtual monitor: only where the service can add one.
  if (s.service_installed()) {
    const auto build = s.windows_build_number();
    // An unknown build is treated like one that is too old: 19045 and no number both end here,
    // 22000 goes on.
    if (!build || *build < 22000) {
      s.print("Virtual monitor: none (it needs Windows 11): without a monitor plugged in, whoever connects sees "
              "nothing\n");
    } else {
      bool never = false;
      // Unlike the first load, a failure here doesn't end the report: `never` stays false and the
      // automatic wording is used.
      if (auto again = s.load_remote_settings(); again.ok() && *again) never = (*again)->no_virtual_monitor;
      const StatusMonitorState state = s.virtual_monitor_state();
      std::string note;
      switch (state.kind) {
        case StatusMonitorState::Kind::Missing:
          // With "never" chosen a missing device is what the user expects, so no note promises its
          // installation.
          if (!never) note = " (not installed yet: the service installs it as it starts)";
          break;
        case StatusMonitorState::Kind::Off: note = " (installed, off)"; break;
        case StatusMonitorState::Kind::On: note = " (on now)"; break;
        case StatusMonitorState::Kind::Broken:
          note = " (Windows reports problem " + std::to_string(state.problem) + " with it)";
          break;
      }
      // The note follows either wording, so an installed but idle device under "never" gives
      // "never (installed, off)".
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
