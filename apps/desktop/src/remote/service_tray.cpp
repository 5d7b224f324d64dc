/*
 * Shows the state of the remote access that the service runs, and passes menu commands on to it. A
 * pipe client turns what it hears into Service events for the tray's loop, while commands travel
 * the other way through a channel whose sender sits in the loop state. An update watcher runs
 * alongside, and whichever of pipe client and update notice finishes first decides the Stop event.
 * If that carries the updated error, the program restarts on the new version once the loop has
 * ended.
 */
#include "desktop/remote/service_tray.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/install/update_watcher.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/ui/tray.hpp"
#include "host/signalling.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kServiceTrayLog = "tolvexan::ui::tray_agent";

// True once the notice came; a watcher that ends without one leaves this
// waiting for good, so that only the pipe client is awaited then.
base::Task<bool> wait_for_update_notice(base::OneshotReceiver<base::Unit> notice) {
  // Empty when the sender went away without sending, for example in a copy that does not update
  // itself.
  auto value = co_await notice.recv();
  if (value) co_return true;
  // A year stands in for "forever". Returning here would win the select below and end a healthy
  // pipe client.
  co_await base::sleep_for(std::chrono::hours(24 * 365));
  co_return false;
}

}  // namespace

TrayAgentParts TrayAgentParts::standard() {
  TrayAgentParts parts;
  parts.update_loop = remote_update_loop;
  return parts;
}

base::Task<void> tray_agent_pipe_task(std::string server, ui::TrayProxyCell cell,
                                      base::Receiver<proto::CommandKind> commands, base::CancellationToken cancel,
                                      TrayAgentParts parts) {
  auto ex = co_await base::asio::this_coro::executor;
  // The agent runs no remote access of its own, so nobody is ever connected
  // as far as its update watcher knows.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  auto [notice_tx, notice_rx] = base::oneshot<base::Unit>();
  auto watching = parts.update_loop(server, connected, std::move(notice_tx));
  // Spawned on its own and not part of the select, so it has to be aborted by hand once the select
  // returns.
  auto watcher = base::spawn(ex, std::move(watching));

  std::function<void(std::optional<proto::Status>)> post = [cell](std::optional<proto::Status> status) {
    ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Service{std::move(status)}});
  };
  auto announced = std::make_shared<std::atomic<bool>>(false);
  auto client = system::run_pipe_client(std::move(post), std::move(announced), std::move(commands), std::move(cancel),
                                        parts.pipe);
  auto noticing = wait_for_update_notice(std::move(notice_rx));
  auto first = co_await base::select(std::move(client), std::move(noticing));
  watcher.abort();
  std::optional<Error> outcome;
  // Index 1 is the update notice. Index 0 means that the pipe client ended, which posts Stop
  // without an error.
  if (first.index() == 1) outcome = updated_error();
  ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Stop{std::move(outcome)}});
}

base::Task<void> service_tray_quit_task(ui::TrayProxyCell cell) {
  auto quit = base::subscribe_quit_signals();
  (void)co_await quit.changed();
  ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Quit{}});
}

Result<void> run_tray_agent_for_service(const std::string& server_arg) {
  // remote.json's server and name when it can be read; an unreadable file
  // is no reason to leave the user without the icon.
  std::string server = server_arg;
  std::string name;
  // Server and name are replaced together or not at all: with no saved settings the server stays
  // the argument and the name is the computer's own.
  if (auto loaded = load_remote_settings(); loaded.ok() && *loaded) {
    server = (*loaded)->server;
    name = (*loaded)->name;
  } else {
    name = host::computer_name();
  }
  auto guard = write_remote_pid();

  auto cell = std::make_shared<ui::TrayProxySlot>();
  TVX_TRY(auto built, ui::build_service_tray(name, [cell](ui::TrayMenuAction action) {
            ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Menu{action}});
          }));
  TVX_INFO(kServiceTrayLog, "tray icon added (remote access runs in the service)");
  TVX_TRY(auto loop, ui::TrayEventLoop::create());
  {
    std::lock_guard lock(cell->mutex);
    cell->proxy = loop.proxy();
  }

  ui::TrayLoopState state{std::nullopt, std::nullopt, std::move(built.tray), server, base::CancellationToken(),
                          std::nullopt, print_out};
  auto commands = base::unbounded_channel<proto::CommandKind>();
  // The loop state keeps the sending end and the pipe task gets the receiving one, so a menu
  // command reaches the service without the two sharing anything else.
  state.commands = std::move(commands.first);
  TVX_CHECK(ui::run_tray_loop(loop, state, [&](base::Runtime& runtime) {
    (void)runtime.spawn(service_tray_quit_task(cell));
    (void)runtime.spawn(
        tray_agent_pipe_task(server, cell, std::move(commands.second), state.cancel, TrayAgentParts::standard()));
  }));
  Result<void> outcome = state.outcome ? std::move(*state.outcome) : Result<void>();
  // The updated error is not shown to the caller: the restart's own result takes its place. Other
  // errors are returned as they are.
  if (!outcome.ok() && is_updated(outcome.error())) return restart_on_new_version();
  return outcome;
}

}  // namespace tolvexan::desktop
