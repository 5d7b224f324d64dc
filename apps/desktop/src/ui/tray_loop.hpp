// The window-less event loop that owns the tray icon: it sleeps until the
// icon's X connection or a posted TrayEvent needs it, and its handler turns
// each event into what the tray shows and what the run does.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "desktop/ui/tray.hpp"
#include "host/host_events.hpp"
#include "proto/status.hpp"

namespace tolvexan::desktop::ui {

namespace tray_event {
struct Host { host::HostEvent event; };
struct Service { std::optional<proto::Status> status; };
struct Menu { TrayMenuAction action; };
struct Stop { std::optional<Error> outcome; };  // the run ended: none is success
struct Quit {};
struct IconGone {};  // the icon's X server went away (the desktop session ended)
}  // namespace tray_event

struct TrayEvent {
  using Host = tray_event::Host;
  using Service = tray_event::Service;
  using Menu = tray_event::Menu;
  using Stop = tray_event::Stop;
  using Quit = tray_event::Quit;
  using IconGone = tray_event::IconGone;
  std::variant<Host, Service, Menu, Stop, Quit, IconGone> value;
};

// The loop's queue of posted events; posting wakes the loop.
class TrayLoopQueue;

class TrayEventLoop {
 public:
  static Result<TrayEventLoop> create();
  TrayEventLoop(TrayEventLoop&&) noexcept;
  TrayEventLoop& operator=(TrayEventLoop&&) noexcept;
  ~TrayEventLoop();  // later posts are dropped

  std::shared_ptr<TrayLoopQueue> proxy() const;

  using Handler = std::function<void(TrayEvent event, bool& exit)>;
  // Runs on this thread until the handler sets `exit`; between events it
  // handles the icon's own (paints, menu, clicks). When the icon's X server
  // goes away the handler gets IconGone, and the loop goes on with the
  // posted events alone.
  Result<void> run(os::TrayIcon& icon, const Handler& handler);

 private:
  explicit TrayEventLoop(std::shared_ptr<TrayLoopQueue> queue);
  std::shared_ptr<TrayLoopQueue> queue_;
};

// The loop's proxy once the loop exists; empty before.
struct TrayProxySlot {
  std::mutex mutex;
  std::shared_ptr<TrayLoopQueue> proxy;
};
using TrayProxyCell = std::shared_ptr<TrayProxySlot>;

// From any thread: hands `event` to the loop, or drops it when there is no
// loop yet or any more. Never blocks for long and never fails.
void post_to_event_loop(const TrayProxyCell& cell, TrayEvent event);

struct TrayLoopState {
  // Beside the service: the commands for its remote access.
  std::optional<base::UnboundedSender<proto::CommandKind>> commands;
  // In this process: ends the current connection of the run.
  std::optional<base::UnboundedSender<base::Unit>> disconnect;
  Tray tray;
  std::string server;
  base::CancellationToken cancel;
  // Set by the first Stop: the run's result (the last Stop wins).
  std::optional<Result<void>> outcome;
  std::function<void(std::string_view)> print;
  // The run shares the screen of the icon's X server, and ends by itself
  // (telling the helper why) when that server goes; any other run is
  // stopped when the icon's server goes.
  bool ends_with_the_screen = false;
  std::function<void(const std::string& server, bool remote_settings)> open_window = open_window_program;
};

void tray_loop_on_event(TrayLoopState& state, TrayEvent event, bool& exit);

// Runs `loop` on `state` until the tray ends, beside the tasks that `start`
// spawns on a runtime of their own: they are cancelled when the loop fails
// and get half a second to end. The run's result is then in state.outcome;
// an error here is the loop's own.
Result<void> run_tray_loop(TrayEventLoop& loop, TrayLoopState& state,
                           const std::function<void(base::Runtime&)>& start);

}  // namespace tolvexan::desktop::ui
