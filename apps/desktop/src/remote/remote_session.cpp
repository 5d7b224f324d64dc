/*
 * Runs remote access in this session for as long as the host loop lives, and turns its end into
 * the result of the run. Two forwarding tasks merge the host's events and the update watcher's
 * notice into one channel, so that a single loop handles them one after another and its local
 * state needs no lock. Stopping goes through a shared cancellation token: after a cancel the loop
 * keeps handling events until the host's channel ends. A console run prepares the settings, takes
 * remote.pid, runs the loop and lets finish_remote_run decide what the end means, in that order.
 */
#include "desktop/remote/remote_session.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/install/update_watcher.hpp"
#include "desktop/remote/remote_settings.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kRemoteSessionLog = "tolvexan::remote";

// Text and line end go out in one write, and the flush makes the line show at once even when
// standard output is a pipe or a file, which the C library buffers in blocks.
void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Emails, names and texts that the host reports pass through here before they are printed, so that
// control characters in them cannot steer the terminal.
std::string shown(std::string_view text) { return base::text::strip_control(text); }

// What the loop waits for, in the order it arrived: a host event, the
// update watcher's notice, or the end of the host's events.
struct LoopItem {
  // With no event, `notice` tells the two other items apart: true is the watcher's item, false the
  // end of the host's events. The loop therefore has to test `notice` before it tests `event`.
  std::optional<host::HostEvent> event;
  bool notice = false;
  bool installed = false;  // with the notice: a newer build is in place
};

// The empty item is sent after the last forwarded event, so the loop has handled them all before
// it sees the end.
base::Task<void> forward_events(host::HostEventReceiver events, base::UnboundedSender<LoopItem> items) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    items.send(LoopItem{std::move(*event)});
  }
  items.send(LoopItem{});
}

// A sender dropped without a value also ends the wait; the item then has `installed` false and the
// loop passes over it.
base::Task<void> forward_notice(base::OneshotReceiver<base::Unit> notice, base::UnboundedSender<LoopItem> items) {
  auto value = co_await notice.recv();
  items.send(LoopItem{std::nullopt, true, value.has_value()});
}

// Connecting counts as well as Connected, so the flag is already up while a helper is still on the
// way in.
bool is_session_event(const host::HostEvent& e) {
  return e.get<host::HostEvent::Connecting>() != nullptr || e.get<host::HostEvent::Connected>() != nullptr;
}

}  // namespace

// The update travels as an error of its own kind, so that finish_remote_run can tell it from a
// plain stop by the kind and not by the text.
Error updated_error() { return Error("updated; starting the new version", std::string(kUpdatedKind)); }
bool is_updated(const Error& e) { return e.is(kUpdatedKind); }

SessionLoopParts SessionLoopParts::standard() {
  SessionLoopParts parts;
  parts.host_loop = host::run_remote_access_loop;
  parts.update_loop = remote_update_loop;
  parts.print = print_line;
  // The signal subscription is made in this call, before the task first runs, so that a Ctrl+C
  // between the two is not missed.
  parts.quit = [](base::CancellationToken stop) {
    return stop_remote_on_signal(std::move(stop), base::subscribe_quit_signals(), print_line);
  };
  return parts;
}

base::Task<void> stop_remote_on_signal(base::CancellationToken stop, base::WatchReceiver<std::uint64_t> quit,
                                       std::function<void(std::string_view)> print) {
  (void)co_await quit.changed();
  print("Stopping\xE2\x80\xA6");
  // This only asks for the end: remote_session_loop returns once the host loop has stopped and its
  // events have run out.
  stop.cancel();
}

base::Task<Result<void>> remote_session_loop(host::RemoteHostSettings settings, std::string owner,
                                             SessionLoopParts parts) {
  auto ex = co_await base::asio::this_coro::executor;
  // Copies of the token share one state, so cancelling here also reaches the caller that passed it
  // in, and the other way round.
  base::CancellationToken stop = parts.stop ? *parts.stop : base::CancellationToken();
  if (parts.quit) {
    auto quit_task = parts.quit(stop);
    base::spawn(ex, std::move(quit_task));  // detached: it runs until Ctrl+C or the runtime's end
  }

  // When the caller brings no receiver, the host loop gets this one. Nothing is sent on it, but
  // `disconnect_tx` stays alive as long as this coroutine, so the host does not find the channel
  // closed.
  auto [disconnect_tx, disconnect_rx] = base::unbounded_channel<base::Unit>();
  auto disconnect = parts.disconnect ? parts.disconnect
                                     : std::make_shared<host::DisconnectReceiver>(std::move(disconnect_rx));
  auto [events_tx, events_rx] = base::unbounded_channel<host::HostEvent>();
  auto [items_tx, items_rx] = base::unbounded_channel<LoopItem>();
  // Copied out because `settings` is moved into the host loop below; a HostName event replaces it
  // later.
  std::string name = settings.config.name;
  auto session_active = std::make_shared<std::atomic<bool>>(false);
  auto [notice_tx, notice_rx] = base::oneshot<base::Unit>();

  // Reads the server from `settings`, so it has to come before the call that moves them away.
  auto watching = parts.update_loop(settings.config.server, session_active, std::move(notice_tx));
  auto watcher = base::spawn(ex, std::move(watching));
  auto noticing = forward_notice(std::move(notice_rx), items_tx);
  auto notice_forwarder = base::spawn(ex, std::move(noticing));
  // The host loop receives the only event sender. Once it lets go of it, forward_events sends its
  // last item and the loop below ends.
  auto hosting = parts.host_loop(std::move(settings), std::move(events_tx), stop, std::move(disconnect));
  auto host_task = base::spawn(ex, std::move(hosting));
  auto forwarding = forward_events(std::move(events_rx), std::move(items_tx));
  auto event_forwarder = base::spawn(ex, std::move(forwarding));

  bool online = false;
  bool updated = false;
  for (;;) {
    auto item = co_await items_rx.recv();
    if (!item) break;
    if (item->notice) {
      if (item->installed) {
        parts.print("Updated: restarting as the new version\xE2\x80\xA6");
        // The loop goes on after the cancel, so that the host's last events are still handled; the
        // flag turns a clean end into updated_error() further down.
        updated = true;
        stop.cancel();
      }
      continue;
    }
    if (!item->event) break;  // the host loop has ended
    const host::HostEvent& e = *item->event;
    session_active->store(is_session_event(e));
    if (const auto* c = e.get<host::HostEvent::Connecting>()) {
      parts.print(shown(c->helper.email) + " is connecting\xE2\x80\xA6");
    } else if (const auto* c = e.get<host::HostEvent::Connected>()) {
      parts.print(shown(c->helper.email) + " is connected: they see this screen and can control it.");
    } else if (const auto* ended = e.get<host::HostEvent::Ended>()) {
      parts.print("Session over: " + shown(ended->text));
    } else if (e.get<host::HostEvent::Online>() != nullptr) {
      // Only changes are printed: Online, Online, Offline, Offline, Online gives three lines, for
      // the first, third and fifth event. An Offline before the first Online prints nothing.
      if (!online) {
        parts.print("Online: \"" + shown(name) + "\" is reachable from " + shown(owner) +
                    "'s computers. Ctrl+C to stop.");
      }
      online = true;
    } else if (const auto* off = e.get<host::HostEvent::Offline>()) {
      if (online) parts.print("Offline: " + shown(off->text) + " Retrying\xE2\x80\xA6");
      online = false;
    } else if (const auto* renamed = e.get<host::HostEvent::HostName>()) {
      parts.print("Renamed: this computer is now \"" + shown(renamed->name) + "\" on " + shown(owner) +
                  "'s account.");
      name = renamed->name;
      // File work goes to a blocking thread so that the runtime keeps serving the host. Waiting
      // for it here keeps two renames in order, and a failed save is only logged because the
      // session can go on without it.
      auto storing = base::spawn_blocking([n = name] { return store_computer_name(n); });
      auto stored = co_await std::move(storing);
      if (!stored.ok()) TVX_WARN(kRemoteSessionLog, "saving the new name: {}", stored.error().to_string());
    }
    if (parts.on_event) parts.on_event(e);
  }

  // Without an update both of these can still be waiting when the host has ended, so they are
  // aborted.
  watcher.abort();
  notice_forwarder.abort();
  auto joined = co_await host_task.join();
  event_forwarder.abort();
  // The outer result tells whether the task itself could be joined, the inner one is what the host
  // loop returned.
  if (!joined.ok()) co_return Error("the remote-access task failed: " + joined.error().to_string());
  if (!joined->ok()) co_return std::move(*joined);
  // Checked after the host's own error, which therefore wins: only a clean end leads to a restart.
  if (updated) co_return updated_error();
  co_return Result<void>();
}

Result<std::optional<RemoteRun>> prepare_remote_run(const ShareArgs& share) {
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) {
    print_line("Remote access is off for this computer; turn it on with `tolvexan remote enable`.");
    return std::optional<RemoteRun>();
  }
  proto::remote::Saved saved = std::move(*loaded);
  ShareOptions options = ShareOptions::from_args(saved.server, share);
  options.name = saved.name;  // --name has no effect here: the account's name is shown
  RemoteRun run;
  run.settings.config = options.host_config();
  // Set off whatever host_config() gave: adding a virtual monitor is the service's part, not that
  // of a run in this session.
  run.settings.config.virtual_monitor = false;
  run.settings.device_id = std::move(saved.device);
  run.settings.device_token = std::move(saved.token);
  run.settings.pin_key = std::move(saved.pin_key);
  run.owner = saved.owner;
  return std::optional<RemoteRun>(std::move(run));
}

Result<void> finish_remote_run(Result<void> result, const std::string& owner) {
  if (result.ok()) return result;
  if (is_updated(result.error())) return restart_on_new_version();
  if (host::is_removed(result.error())) {
    // A failure returns before the line below is printed: with remote.json still in place, remote
    // access is not off.
    TVX_CHECK(remove_remote_settings());
    // Nothing is left to start at login either; a task that cannot be
    // removed only starts a run that finds remote access off.
    if (auto item = login_item_paths(); item.ok()) (void)delete_login_task(*item);
    print_line("This computer was removed from " + shown(owner) + "'s account, so remote access is now off.");
    return {};
  }
  return result;
}

Result<void> run_remote_in_console(const ShareArgs& share) {
  TVX_TRY(auto prepared, prepare_remote_run(share));
  if (!prepared) return {};
  // Held until the function returns, so remote.pid still names this process while
  // finish_remote_run works. The run goes on when there is no guard.
  auto guard = write_remote_pid();
  std::optional<Result<void>> ended;
  {
    // The block ends the runtime, and with it the detached Ctrl+C task, before finish_remote_run
    // deletes files or restarts; `ended` stands outside to outlive it.
    base::Runtime runtime;
    auto parts = SessionLoopParts::standard();
    ended.emplace(runtime.block_on(remote_session_loop(std::move(prepared->settings), prepared->owner,
                                                       std::move(parts))));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  return finish_remote_run(std::move(*ended), prepared->owner);
}

}  // namespace tolvexan::desktop
