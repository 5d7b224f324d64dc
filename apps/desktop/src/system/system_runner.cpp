/*
 * Runs remote access for the whole computer in rounds: a pause is waited out first, then one
 * session runs until it ends, and an end that leaves the pause marker set leads to the next round.
 * Commands arrive from the pipe server over a channel, and the state goes back to it over a watch
 * that both the session's events and the pause code write to. The entry point loads the settings,
 * runs this on its own runtime and turns the result into an exit code, the removal of the settings
 * or an error.
 */
#include "desktop/system/system_runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/select.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/install/update_watcher.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/computer_folders.hpp"
#include "desktop/system/service.hpp"
#include "desktop/system/status_pipe.hpp"
#include "host/remote.hpp"
#include "host/virtual_monitor.hpp"

namespace tolvexan::desktop::system {

namespace {

constexpr const char* kRunnerTarget = "tolvexan::remote";
constexpr std::string_view kPausedLine = "Paused from the icon: offline until resumed or the computer restarts.";
constexpr std::string_view kResumedLine = "Resumed from the icon.";

// The line and its end go out in one write, and the flush is needed because stdout is buffered in
// blocks when it is a pipe or a file.
void print_runner_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The lambda's result tells the watch whether to wake its receivers, so publishing the same state
// twice wakes them once; `changed` carries the same answer out to the caller.
bool publish_state(base::WatchSender<proto::Status>& status, proto::State next) {
  bool changed = false;
  status.send_if_modified([&](proto::Status& s) {
    changed = pipe_state_replace(s.state, next);
    return changed;
  });
  return changed;
}

}  // namespace

bool pipe_state_replace(proto::State& current, const proto::State& next) {
  const bool differs = !(current == next);
  current = next;
  return differs;
}

// Ended and Online both lead to Online, since a computer whose helper has left is still reachable.
// A HostName event counts as a change even when the name is the same, and an event not named here
// leaves the status alone.
bool pipe_state_apply_event(proto::Status& status, const host::HostEvent& e) {
  if (const auto* c = e.get<host::HostEvent::Connected>()) {
    return pipe_state_replace(status.state, proto::State::Connected{c->helper});
  }
  if (e.get<host::HostEvent::Ended>() != nullptr || e.get<host::HostEvent::Online>() != nullptr) {
    return pipe_state_replace(status.state, proto::State::Online{});
  }
  if (e.get<host::HostEvent::Offline>() != nullptr) return pipe_state_replace(status.state, proto::State::Offline{});
  if (const auto* n = e.get<host::HostEvent::HostName>()) {
    status.name = n->name;
    return true;
  }
  return false;
}

bool publish_pipe_state_from_event(base::WatchSender<proto::Status>& status, const host::HostEvent& event) {
  bool changed = false;
  status.send_if_modified([&](proto::Status& s) {
    changed = pipe_state_apply_event(s, event);
    return changed;
  });
  return changed;
}

bool publish_pipe_state_paused(base::WatchSender<proto::Status>& status) {
  return publish_state(status, proto::State::Paused{});
}
bool publish_pipe_state_starting(base::WatchSender<proto::Status>& status) {
  return publish_state(status, proto::State::Starting{});
}

SystemRunnerParts SystemRunnerParts::standard() {
  SystemRunnerParts parts;
  parts.pipe_server = [](base::WatchReceiver<proto::Status> status, base::UnboundedSender<proto::CommandKind> commands,
                         base::CancellationToken stop) {
    return run_status_pipe_server(std::move(status), std::move(commands), status_pipe_path(), std::move(stop));
  };
  parts.session_parts = [] {
    auto p = SessionLoopParts::standard();
    p.quit = nullptr;  // only a pause or an update notice stops a session here
    return p;
  };
  parts.print = print_runner_line;
  parts.paused_marker_valid = [] { return system::paused_marker_valid(); };
  parts.set_paused_marker = [](bool paused) { return system::set_paused_marker(paused); };
  return parts;
}

namespace {

// One wait of the runner: the session's end or the next command.
struct RunnerWake {
  // Set once the session is over, whatever its result: the outer optional says that it ended, the
  // inner Result how.
  std::optional<Result<void>> ended;
  std::optional<proto::CommandKind> command;
  bool commands_closed = false;
};

// Takes a pointer because the receiver stays with the runner: this task is made anew for each
// wait, and may be dropped when the session's end wins.
base::Task<RunnerWake> next_command(base::Receiver<proto::CommandKind>* commands) {
  auto kind = co_await commands->recv();
  RunnerWake wake;
  if (kind) {
    wake.command = *kind;
  } else {
    wake.commands_closed = true;
  }
  co_return wake;
}

// A task that could not be joined becomes an ordinary error here, so the runner has one kind of
// failure to handle. The handle is borrowed, as the same session is waited for again after each
// command.
base::Task<RunnerWake> session_end(base::JoinHandle<Result<void>>* session) {
  auto joined = co_await session->join();
  RunnerWake wake;
  if (!joined.ok()) {
    wake.ended.emplace(Error("the remote-access task failed: " + joined.error().to_string()));
  } else {
    wake.ended.emplace(std::move(*joined));
  }
  co_return wake;
}

}  // namespace

namespace {

base::Task<Result<void>> run_runner(proto::remote::Saved saved, ShareOptions options, SystemRunnerParts parts,
                                    std::shared_ptr<base::WatchSender<proto::Status>> status,
                                    base::Receiver<proto::CommandKind> commands_rx) {
  auto ex = co_await base::asio::this_coro::executor;
  for (;;) {
    // A. Paused?
    if (parts.paused_marker_valid()) {
      publish_pipe_state_paused(*status);
      parts.print(kPausedLine);
      bool resumed = false;
      while (!resumed) {
        auto kind = co_await commands_rx.recv();
        // With the channel closed no resume can come any more, so the runner ends, and as a
        // success.
        if (!kind) co_return Result<void>();
        // Other commands are used up and dropped while paused: there is no session to disconnect
        // or to check for updates.
        if (*kind != proto::CommandKind::Resume) continue;
        if (auto r = parts.set_paused_marker(false); !r.ok()) {
          TVX_WARN(kRunnerTarget, "resuming: {}", r.error().to_string());
        }
        publish_pipe_state_starting(*status);
        parts.print(kResumedLine);
        resumed = true;
      }
    }
    // B. A session.
    host::RemoteHostSettings settings;
    settings.config = options.host_config();
    settings.config.virtual_monitor = !saved.no_virtual_monitor && host::windows_build_number();
    settings.device_id = saved.device;
    settings.device_token = saved.token;
    settings.pin_key = saved.pin_key;
    // The stop token and the disconnect channel are made new for each session: a cancelled token
    // can't be used again, and a disconnect left over from the last session must not reach the
    // next one.
    base::CancellationToken stop;
    auto [disconnect_tx, disconnect_rx] = base::unbounded_channel<base::Unit>();
    SessionLoopParts session_parts = parts.session_parts();
    session_parts.stop = stop;
    session_parts.disconnect = std::make_shared<host::DisconnectReceiver>(std::move(disconnect_rx));
    // The hook holds its own share of the status, so the session can publish for as long as it
    // lives.
    session_parts.on_event = [status](const host::HostEvent& e) { publish_pipe_state_from_event(*status, e); };
    auto looping = remote_session_loop(std::move(settings), saved.owner, std::move(session_parts));
    // Spawned rather than awaited, so that the session goes on running while the loop below
    // handles commands.
    auto session = base::spawn(ex, std::move(looping));

    // C. Run.
    bool commands_open = true;
    std::optional<Result<void>> ended;
    while (!ended) {
      RunnerWake wake;
      if (commands_open) {
        auto a = next_command(&commands_rx);
        auto b = session_end(&session);
        auto picked = co_await base::select(std::move(a), std::move(b));
        wake = picked.index() == 0 ? std::move(std::get<0>(picked)) : std::move(std::get<1>(picked));
      } else {
        wake = co_await session_end(&session);
      }
      if (wake.ended) {
        ended = std::move(wake.ended);
        break;
      }
      if (wake.commands_closed) {
        // The session goes on without commands. From here only its end is waited for, because a
        // closed channel answers at once and would make this loop spin.
        commands_open = false;
        continue;
      }
      switch (*wake.command) {
        case proto::CommandKind::Disconnect:
          (void)disconnect_tx.send(base::Unit{});
          break;
        case proto::CommandKind::Pause:
          // The marker is written before the session is stopped, because it is read again after
          // the session's end to tell a pause from an ordinary end. The cancel doesn't leave this
          // loop; the session's own end does.
          if (auto r = parts.set_paused_marker(true); !r.ok()) {
            TVX_WARN(kRunnerTarget, "pausing: {}", r.error().to_string());
          }
          stop.cancel();
          break;
        case proto::CommandKind::Resume:
          break;
        case proto::CommandKind::CheckUpdates:
          // The session's update watcher checks at once.
          check_updates_now();
          break;
      }
    }
    // An error ends the runner even if the pause marker is set. A success with the marker set goes
    // back to step A, and a success without it is the final result.
    if (!ended->ok()) co_return std::move(*ended);
    if (!parts.paused_marker_valid()) co_return Result<void>();
  }
}

}  // namespace

base::Task<Result<void>> run_pausable_remote(proto::remote::Saved saved, ShareOptions options,
                                             SystemRunnerParts parts) {
  auto ex = co_await base::asio::this_coro::executor;
  // Starts as Starting, so a client that connects before the first session event already gets a
  // full status line. It is shared because the runner and each session's event hook write to it.
  auto status = std::make_shared<base::WatchSender<proto::Status>>(
      base::watch(proto::Status{saved.name, proto::State::Starting{}}).first);
  auto [commands_tx, commands_rx] = base::unbounded_channel<proto::CommandKind>();
  base::CancellationToken pipe_stop;
  auto server = base::spawn(ex, parts.pipe_server(status->subscribe(), std::move(commands_tx), pipe_stop));
  auto running = run_runner(std::move(saved), std::move(options), std::move(parts), status, std::move(commands_rx));
  // Held back rather than returned at once, so that the server can be stopped first on success and
  // on failure alike.
  Result<void> ended = co_await std::move(running);
  // The pipe's clients see it close, and its task is over, before the
  // runner's result reaches the caller (and the runtime goes).
  pipe_stop.cancel();
  (void)co_await server.join();
  co_return ended;
}

Result<void> run_remote_as_system(const ShareArgs& share) {
  enter_system_mode();
  watch_service_parent();
  // Room for the network and the pipe's clients, whatever limit the service
  // manager started us with.
  if (auto raised = raise_descriptor_limit(); !raised.ok()) {
    TVX_WARN(kRunnerTarget, "{}", raised.error().to_string());
  }
  // Settings that can't be loaded are an error for the caller, while none at all just means that
  // remote access is off: a line is printed and the run counts as a success.
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) {
    TVX_TRY(auto folder, config_dir());
    print_runner_line("Remote access is off for this computer (nothing in " + folder.string() + ").");
    return {};
  }
  proto::remote::Saved saved = std::move(*loaded);
  ShareOptions options = ShareOptions::from_args(saved.server, share);
  options.name = saved.name;
  // Copied now because `saved` is moved into the runner below, and the removal message still needs
  // the owner's name.
  const std::string owner = saved.owner;
  // Not dropped on the way out after an update: the new copy that the
  // service starts takes remote.pid over.
  auto guard = write_remote_pid();
  // Lives outside the block so that the result outlasts the runtime, which is shut down and gone
  // before the result is acted on.
  std::optional<Result<void>> ended;
  {
    base::Runtime runtime;
    auto parts = SystemRunnerParts::standard();
    ended.emplace(runtime.block_on(run_pausable_remote(std::move(saved), std::move(options), std::move(parts))));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  Result<void> result = std::move(*ended);
  if (result.ok()) return result;
  if (is_updated(result.error())) {
    print_runner_line("Updated: the service starts the new version.");
    std::fflush(nullptr);
    // std::exit doesn't destroy this function's locals, which is what keeps `guard` from being
    // dropped. The code equals kHostUpdatedExit, on which the supervisor stops the service instead
    // of restarting the host after a back-off.
    std::exit(75);
  }
  if (host::is_removed(result.error())) {
    // The settings go before the message is printed, and if they can't be removed the error is
    // returned instead, so the line saying that access is off appears only when they are gone.
    TVX_CHECK(remove_remote_settings());
    print_runner_line("This computer was removed from " + base::text::strip_control(owner) +
                      "'s account, so remote access is now off.");
    return {};
  }
  return result;
}

}  // namespace tolvexan::desktop::system
