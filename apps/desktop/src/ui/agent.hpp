// ui/: what every window shares, and the windows of remote access. The look
// (theme, palette, fonts, app_icon, the carried files in assets), the
// widgets and text fitting (widgets, text_fit), GLFW and the GL driver
// around a window's loop (glfw_session, gl_driver), and remote access's
// notification-area icon (tray, tray_loop) with its strip where no icon can
// be made (agent). The main window is in ui/main/, the viewer window in
// ui/viewer/.
//
// The agent window of `remote run` when no notification-area icon can be
// made: a 600 x 56 strip, hidden while nobody is connected, that shows who
// is connected (on top, never taking the focus) with a Disconnect button.
// It runs the remote-access session itself and hands its outcome back.
#pragma once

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
#include "desktop/remote/remote_session.hpp"
#include "desktop/ui/tray.hpp"
#include "host/host_events.hpp"

namespace tolvexan::desktop::ui {

// The run's result once the window knows it; empty counts as success.
struct OutcomeSlot {
  std::mutex mutex;
  std::optional<Result<void>> value;
};
using OutcomeCell = std::shared_ptr<OutcomeSlot>;

namespace agent_event {
struct Host { host::HostEvent event; };
struct Finished { Result<void> result; };
struct Quit {};
struct Menu { TrayMenuAction action; };
}  // namespace agent_event

struct AgentEvent {
  using Host = agent_event::Host;
  using Finished = agent_event::Finished;
  using Quit = agent_event::Quit;
  using Menu = agent_event::Menu;
  std::variant<Host, Finished, Quit, Menu> value;
};

// What the app asks of its native window.
struct AgentWindowOps {
  std::function<void(bool visible)> show;  // shown without taking the focus
  std::function<bool()> visible;
  std::function<void()> close;
  std::function<void()> repaint;
  std::function<void()> start_move;  // a drag starts on the strip: the window follows the pointer
};

struct AgentApp {
  base::Receiver<AgentEvent> events_rx;
  std::string computer_name;
  std::string server;
  std::optional<Tray> tray;
  std::optional<proto::Person> banner;  // the helper while the strip is wanted
  bool shown = false;
  base::CancellationToken token;
  base::UnboundedSender<base::Unit> disconnect;
  OutcomeCell outcome;
  std::function<void(std::string_view)> print;
  std::function<void(const std::string& server, bool remote_settings)> open_window = open_window_program;

  // The events that wait, then the strip's visibility.
  void process_events(const AgentWindowOps& ops);
  // The strip while someone is connected.
  void draw_ui(const AgentWindowOps& ops);
  // The window closes: the run is stopped (unless not to `stop`) and its
  // result awaited (at most `limit`).
  void on_exit(std::chrono::steady_clock::duration limit = std::chrono::seconds(3), bool stop = true);
};

// The session loop of the window: host events and the end go to the queue,
// each followed by `repaint`.
base::Task<void> agent_remote_session_loop(base::UnboundedSender<AgentEvent> events, host::RemoteHostSettings settings,
                                           std::string owner, std::function<void()> repaint,
                                           base::CancellationToken token,
                                           std::shared_ptr<host::DisconnectReceiver> disconnect,
                                           SessionLoopParts parts);

// Opens the window and runs it until the run ends, on a thread of its own
// that has ended when this returns; the session and the quit task run on
// `runtime`.
Result<void> run_agent_window(base::Runtime& runtime, host::RemoteHostSettings settings, std::string owner,
                              OutcomeCell outcome);

// "the banner failed: {}".
Error banner_failed_error(const Error& cause);

}  // namespace tolvexan::desktop::ui
