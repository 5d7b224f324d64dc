/*
 * Runs the remote session beside the tray's event loop and joins the two through one shared proxy
 * cell. Menu choices, host events, Ctrl+C and the session's outcome are posted through that cell
 * as tray events. In the other direction the loop state shares its cancellation token and a
 * disconnect channel with the session. If the icon can't be built, the same prepared run goes to
 * the banner window instead. Both ways end in `finish_remote_run`, which gets the result and the
 * owner.
 */
#include "desktop/remote/remote_tray.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/signals.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/ui/agent.hpp"
#include "desktop/ui/tray.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kTrayAgentLog = "tolvexan::ui::tray_agent";

// The window leaves its outcome in a shared slot. An error of the window itself is returned
// without a look at the slot, and an empty slot counts as success.
Result<void> run_banner_window(RemoteRun run) {
  base::Runtime runtime;
  auto outcome = std::make_shared<ui::OutcomeSlot>();
  auto ran = ui::run_agent_window(runtime, std::move(run.settings), run.owner, outcome);
  if (!ran.ok()) {
    runtime.shutdown(std::chrono::milliseconds(0));
    return ran;
  }
  runtime.shutdown(std::chrono::milliseconds(500));
  std::lock_guard lock(outcome->mutex);
  if (!outcome->value) return {};
  return std::move(*outcome->value);
}

}  // namespace

base::Task<void> remote_run_quit_task(ui::TrayProxyCell cell) {
  auto quit = base::subscribe_quit_signals();
  (void)co_await quit.changed();
  ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Quit{}});
}

base::Task<void> remote_session_loop_tray(host::RemoteHostSettings settings, std::string owner,
                                          ui::TrayProxyCell cell, base::CancellationToken token,
                                          std::shared_ptr<host::DisconnectReceiver> disconnect,
                                          SessionLoopParts parts) {
  parts.quit = nullptr;  // remote_run_quit_task and the tray's handler answer Ctrl+C
  parts.stop = std::move(token);
  parts.disconnect = std::move(disconnect);
  // The callback holds its own copy of the cell, so the slot lives as long as the session may
  // report to it.
  parts.on_event = [cell](const host::HostEvent& e) {
    ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Host{e}});
  };
  auto running = remote_session_loop(std::move(settings), std::move(owner), std::move(parts));
  Result<void> result = co_await std::move(running);
  std::optional<Error> outcome;
  if (!result.ok()) outcome = result.error();
  // Posted after success and failure alike: the tray's loop learns only from this that the session
  // is over.
  ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Stop{std::move(outcome)}});
}

Result<void> run_remote_with_tray(const ShareArgs& share, bool banner_wanted) {
  if (!banner_wanted) return run_remote_in_console(share);
  TVX_TRY(auto prepared, prepare_remote_run(share));
  if (!prepared) return {};
  RemoteRun run = std::move(*prepared);
  // Copied first, because `run` is moved away on the banner path and the owner is still needed
  // afterwards.
  const std::string owner = run.owner;
  auto guard = write_remote_pid();

  // The cell starts without a proxy: the menu handler has to exist before the event loop does, and
  // the slot is filled once the loop is made.
  auto cell = std::make_shared<ui::TrayProxySlot>();
  auto built = ui::build_remote_run_tray(run.settings.config.name, ui::program_login_task(),
                                         [cell](ui::TrayMenuAction action) {
                                           ui::post_to_event_loop(cell, ui::TrayEvent{ui::TrayEvent::Menu{action}});
                                         });
  if (!built.ok()) {
    TVX_WARN(kTrayAgentLog, "tray icon: {}; the banner shows instead", built.error().to_string());
    return finish_remote_run(run_banner_window(std::move(run)), owner);
  }
  TVX_INFO(kTrayAgentLog, "tray icon added (no window)");
  TVX_TRY(auto loop, ui::TrayEventLoop::create());
  {
    std::lock_guard lock(cell->mutex);
    cell->proxy = loop.proxy();
  }

  ui::TrayLoopState state{std::nullopt, std::nullopt, std::move(built->tray), run.settings.config.server,
                          base::CancellationToken(), std::nullopt, print_out};
  // Read before the loop starts, since the start callback below moves the settings out of `run`.
  state.ends_with_the_screen = run.settings.config.capture.kind == host::CaptureSource::Screen;
  auto disconnect = base::unbounded_channel<base::Unit>();
  state.disconnect = std::move(disconnect.first);
  TVX_CHECK(ui::run_tray_loop(loop, state, [&](base::Runtime& runtime) {
    (void)runtime.spawn(remote_run_quit_task(cell));
    (void)runtime.spawn(remote_session_loop_tray(
        std::move(run.settings), owner, cell, state.cancel,
        std::make_shared<host::DisconnectReceiver>(std::move(disconnect.second)), SessionLoopParts::standard()));
  }));
  // No outcome in the state counts as a normal end.
  Result<void> result = state.outcome ? std::move(*state.outcome) : Result<void>();
  return finish_remote_run(std::move(result), owner);
}

}  // namespace tolvexan::desktop
