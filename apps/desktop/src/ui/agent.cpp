/*
 * Shows a small strip, or a tray icon where one can be had, while a remote-access session runs on
 * the runtime's threads. The session, the quit signals and the tray menu don't touch the window:
 * they put events in one queue and wake the window's loop, which takes them out between frames.
 * Stopping goes the long way round: the token is cancelled, the session ends and sends its result,
 * and that event closes the window. The result reaches the caller through a shared, locked
 * outcome, while the window's own failure is the return value.
 */
#include "desktop/ui/agent.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/ui/glfw_session.hpp"
#include "desktop/ui/input_relay.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/log.hpp"
#include "base/signals.hpp"
#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/main/main_view.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"

namespace tolvexan::desktop::ui {

namespace {

constexpr const char* kAgentLog = "tolvexan::ui::agent";

// Wakes the window's loop from any thread while the window lives.
base::Task<void> agent_quit_task(base::UnboundedSender<AgentEvent> events, std::function<void()> repaint) {
  auto quit = base::subscribe_quit_signals();
  (void)co_await quit.changed();
  (void)events.send(AgentEvent{AgentEvent::Quit{}});
  // The event is queued before the wake-up, so the loop, which may be asleep waiting for window
  // events, finds it when it looks.
  repaint();
}

// The strip never takes the keyboard, stays out of the taskbar and the
// pager, and stays above other windows.
void make_strip_window(GLFWwindow* window) {
  ::Display* display = glfwGetX11Display();
  const ::Window x_window = glfwGetX11Window(window);
  if (display == nullptr || x_window == 0) {
    TVX_WARN(kAgentLog, "banner: {}", "no X11 window: it may take the focus when clicked");
    return;
  }
  // XGetWMHints gives null when the window has no hints yet; a zeroed set is used then. Otherwise
  // the existing ones are kept and only the input hint is changed, and only memory that came from
  // Xlib is freed.
  XWMHints* hints = XGetWMHints(display, x_window);
  XWMHints fresh{};
  XWMHints* h = hints != nullptr ? hints : &fresh;
  h->flags |= InputHint;
  h->input = False;
  XSetWMHints(display, x_window, h);
  if (hints != nullptr) XFree(hints);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  // Xlib takes 32-bit property items as an array of longs, which Atom is, so the array can be
  // passed as it stands. Writing the property directly suits a window that isn't mapped yet; for a
  // mapped one the window manager expects a client message.
  const Atom values[] = {XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
                         XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                         XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(display, x_window, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), 3);
  XFlush(display);
}

}  // namespace

Error banner_failed_error(const Error& cause) { return Error(fmt::format("the banner failed: {}", cause.to_string())); }

// Takes what is queued without waiting, then brings the window in line with `banner` once, so a
// connect and an end in the same batch cause no flicker.
void AgentApp::process_events(const AgentWindowOps& ops) {
  auto say = [this](std::string_view text) {
    if (print) print(text);
  };
  while (auto event = events_rx.try_recv()) {
    if (auto* h = std::get_if<AgentEvent::Host>(&event->value)) {
      if (tray) apply_agent_event_to_tray(*tray, h->event);
      if (const auto* c = h->event.get<host::HostEvent::Connected>()) {
        // The strip stands in for a missing tray: with an icon in place a connection leaves
        // `banner` empty and the window stays hidden.
        if (!tray) banner = c->helper;
      } else if (h->event.get<host::HostEvent::Ended>() || h->event.get<host::HostEvent::Offline>()) {
        banner.reset();
      } else if (const auto* n = h->event.get<host::HostEvent::HostName>()) {
        computer_name = n->name;
      }
    } else if (auto* f = std::get_if<AgentEvent::Finished>(&event->value)) {
      {
        // Stored before the window is told to close, so that on_exit finds the result there and
        // doesn't wait. The lock is needed because the outcome is shared with the caller of the
        // window.
        std::lock_guard lock(outcome->mutex);
        outcome->value = std::move(f->result);
      }
      if (ops.close) ops.close();
    } else if (std::get_if<AgentEvent::Quit>(&event->value)) {
      say("Stopping\u2026\n");
      // Doesn't close the window by itself: the loop keeps running until the session has ended and
      // its Finished event arrives.
      token.cancel();
    } else if (auto* m = std::get_if<AgentEvent::Menu>(&event->value)) {
      TVX_INFO(kAgentLog, "menu bar choice={}", action_name(m->action));
      switch (m->action) {
        case TrayMenuAction::Disconnect: (void)disconnect.send(base::Unit{}); break;
        case TrayMenuAction::Share: open_window(server, false); break;
        case TrayMenuAction::Settings: open_window(server, true); break;
        case TrayMenuAction::ToggleStartAtLogin:
          if (tray) toggle_start_at_login_item(*tray);
          break;
        case TrayMenuAction::Stop:
          say("Stopped from the menu bar; it starts again at the next login.\n");
          token.cancel();
          break;
        case TrayMenuAction::TogglePause: break;
      }
    }
  }

  const bool wanted = banner.has_value();
  // `shown` is what was last asked of the window, so show is called on a change and not at every
  // frame.
  if (wanted != shown) {
    shown = wanted;
    if (ops.show) ops.show(wanted);
    TVX_INFO(kAgentLog, "remote banner visible={}", ops.visible ? ops.visible() : false);
    if (ops.repaint) ops.repaint();
  }
  if (!shown && ops.visible && ops.visible()) {
    // The toolkit may map a window after its first frames.
    if (ops.show) ops.show(false);
    TVX_INFO(kAgentLog, "remote banner: put away visible={}", ops.visible());
  }
}

// Must run between ImGui's NewFrame and Render. With no banner it draws nothing, and the frame
// stays empty.
void AgentApp::draw_ui(const AgentWindowOps& ops) {
  if (!banner) return;
  // The main window's body, which shows this screen as its banner strip.
  begin_whole_window("banner");
  main_window::Screen screen = main_window::screen::RemoteLive{*banner};
  main_window::ViewContext context;
  context.shown_name = computer_name;
  context.now = static_cast<std::int64_t>(std::time(nullptr));
  std::function<void()> start_move = ops.start_move;
  // Captures nothing, so it can serve as a plain function; the std::function reaches it through
  // `data`. That points to a local, so it is good for this draw call and no longer.
  auto start = [](void* data) {
    auto* f = static_cast<std::function<void()>*>(data);
    if (*f) (*f)();
  };
  const auto command = main_window::draw_window_body(screen, context, start, &start_move);
  ImGui::End();
  if (command && command->kind == main_window::CommandKind::Disconnect) {
    TVX_INFO(kAgentLog, "remote banner: disconnect");
    (void)disconnect.send(base::Unit{});
  }
}

// Waits up to `limit` for the session's result once the window's loop is over, and drops other
// events on the way. The deadline is fixed at the start, so those events don't lengthen the wait.
// The outcome's lock is held throughout, so another thread reading it waits as well. A second call
// returns at once if the result is already in.
void AgentApp::on_exit(std::chrono::steady_clock::duration limit, bool stop) {
  if (stop) token.cancel();
  std::lock_guard lock(outcome->mutex);
  if (outcome->value) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    auto event = events_rx.recv_blocking(deadline - now);
    if (!event) return;  // time is up, or the queue closed
    if (auto* f = std::get_if<AgentEvent::Finished>(&event->value)) {
      outcome->value = std::move(f->result);
      return;
    }
  }
}

base::Task<void> agent_remote_session_loop(base::UnboundedSender<AgentEvent> events, host::RemoteHostSettings settings,
                                           std::string owner, std::function<void()> repaint,
                                           base::CancellationToken token,
                                           std::shared_ptr<host::DisconnectReceiver> disconnect,
                                           SessionLoopParts parts) {
  parts.quit = nullptr;  // the window's quit task answers Ctrl+C
  parts.stop = token;
  parts.disconnect = std::move(disconnect);
  parts.on_event = [events, repaint](const host::HostEvent& e) mutable {
    (void)events.send(AgentEvent{AgentEvent::Host{e}});
    repaint();
  };
  auto running = remote_session_loop(std::move(settings), std::move(owner), std::move(parts));
  // The result is sent as the last event of the session, after those of its hook, so the window
  // has seen the session's whole course when it closes.
  Result<void> result = co_await std::move(running);
  (void)events.send(AgentEvent{AgentEvent::Finished{std::move(result)}});
  repaint();
}

namespace {

// The window's whole life on the calling thread.
Result<void> run_window(base::Runtime& runtime, host::RemoteHostSettings settings, std::string owner,
                        OutcomeCell outcome) {
  // Set before GLFW is started, so that a failure to start is logged too.
  glfwSetErrorCallback([](int code, const char* text) { TVX_WARN(kAgentLog, "window system: {} ({})", text, code); });
  GlfwSession glfw;
  if (!glfw.ok) return banner_failed_error(Error("no window system (is DISPLAY set?)"));
  // Hints apply to windows made after them. Version 3.3 core is what the renderer's "#version 330
  // core" shaders need.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "tolvexan-remote");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tolvexan-remote");
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);  // the size is in points
  // Made hidden, and shown when a helper connects. With the scaling hint a monitor at twice the
  // scale gets 1200 by 112 pixels.
  GLFWwindow* window = glfwCreateWindow(600, 56, "tolvexan", nullptr, nullptr);
  if (window == nullptr) return banner_failed_error(Error("no OpenGL 3.3 window could be made"));
  make_strip_window(window);
  start_toolkit_on(window);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  // A run of this screen ends by itself when the X server goes, and tells
  // the helper why.
  const bool ends_with_the_screen = settings.config.capture.kind == host::CaptureSource::Screen;
  auto waker = std::make_shared<GlfwWaker>();
  auto repaint = [waker] { waker->wake(); };
  auto [events_tx, events_rx] = base::unbounded_channel<AgentEvent>();
  auto [disconnect_tx, disconnect_rx] = base::unbounded_channel<base::Unit>();

  AgentApp app;
  app.events_rx = std::move(events_rx);
  app.computer_name = settings.config.name;
  app.server = settings.config.server;
  app.disconnect = std::move(disconnect_tx);
  app.outcome = std::move(outcome);
  app.print = print_out;

  (void)runtime.spawn(agent_quit_task(events_tx, repaint));
  (void)runtime.spawn(agent_remote_session_loop(events_tx, std::move(settings), std::move(owner), repaint, app.token,
                                                std::make_shared<host::DisconnectReceiver>(std::move(disconnect_rx)),
                                                SessionLoopParts::standard()));

  // One more try at the notification-area icon.
  auto built = build_remote_run_tray(app.computer_name, program_login_task(),
                                     [tx = events_tx, repaint](TrayMenuAction action) mutable {
                                       (void)tx.send(AgentEvent{AgentEvent::Menu{action}});
                                       repaint();
                                     });
  if (built.ok()) {
    app.tray.emplace(std::move(built->tray));
    TVX_INFO(kAgentLog, "tray icon added");
  } else {
    TVX_WARN(kAgentLog, "menu bar icon: {}", built.error().to_string());
  }
  // Drops this function's own sender, which would otherwise keep the queue open for as long as the
  // window runs, even with all other senders gone.
  events_tx = {};

  AgentWindowOps ops;
  ops.show = [window](bool visible) {
    if (visible) {
      glfwShowWindow(window);  // GLFW_FOCUS_ON_SHOW is off: the focus stays where it is
    } else {
      glfwHideWindow(window);
    }
  };
  ops.visible = [window] { return glfwGetWindowAttrib(window, GLFW_VISIBLE) == GLFW_TRUE; };
  ops.close = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); };
  ops.repaint = repaint;
  // Shared, so that the drag begun from the drawing code is the one that the loop follows at each
  // frame.
  auto drag = std::make_shared<StripDrag>(StripDrag{window});
  ops.start_move = [drag] { StripDrag::start(drag.get()); };
  // A drag's press, its moves and its release may come in one batch of
  // events (a busy machine): the toolkit takes them a frame at a time, so
  // that the press lands on the strip where it was made.
  InputRelay input;
  input.install(window);

  bool redraw_now = false;     // the last frame lacked glyphs and was not shown
  bool input_waiting = false;  // input for the frames to come
  bool server_gone = false;
  while (!glfwWindowShouldClose(window)) {
    if (window_server_gone()) {
      server_gone = true;
      break;
    }
    // Doesn't sleep while a frame has to be redrawn or input is left over. Otherwise a tray is
    // looked after about every 50 ms, a strip without one is drawn at least every half second, and
    // with neither the loop sleeps until an event or a wake-up.
    if (redraw_now || input_waiting) {
      glfwPollEvents();
    } else if (app.tray || app.shown) {
      glfwWaitEventsTimeout(app.tray ? 0.05 : 0.5);
    } else {
      glfwWaitEvents();
    }
    // The wait may have been ended by the server's going.
    if (window_server_gone()) {
      server_gone = true;
      break;
    }
    input_waiting = input.deliver(window);
    if (app.tray) app.tray->icon.dispatch();
    app.process_events(ops);
    // The strip moves under the pointer during a drag, so the relay is told by how much before it
    // applies positions measured against the window.
    const auto [moved_x, moved_y] = drag->follow();
    input.window_moved(moved_x, moved_y);
    ImGui_ImplOpenGL3_NewFrame();
    // Has to come before ImGui::NewFrame, as the font atlas must not change during a frame. The
    // texture is rebuilt with it, or text would be drawn from the old one.
    refresh_window_fonts(window, [] {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    });
    ImGui_ImplGlfw_NewFrame();
    // After the GLFW backend has filled in its own values and before ImGui::NewFrame reads them,
    // so the relayed input counts for this frame.
    input.apply(ImGui::GetIO());
    frame_in_points(window, ImGui::GetIO());
    ImGui::NewFrame();
    app.draw_ui(ops);
    ImGui::Render();
    // Text that the atlas lacked is drawn again with it before it is shown.
    redraw_now = fonts_pending();
    // A hidden strip still goes through the whole ImGui frame, but nothing is drawn or swapped.
    // The viewport needs the framebuffer's size in pixels, which differs from the window's size in
    // points on a scaled monitor.
    if (app.shown && !redraw_now) {
      int fb_w = 0, fb_h = 0;
      glfwGetFramebufferSize(window, &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      glClearColor(0.067f, 0.098f, 0.133f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
  }

  // The relay is a local of this function, so the shared pointer to it is cleared before it goes.
  InputRelay::current() = nullptr;

  // The desktop session is over: the run of its screen is let end as it
  // does without a banner (its helper told that the screen is gone).
  if (server_gone && ends_with_the_screen) app.on_exit(std::chrono::seconds(10), false);
  // Returns at once if the session's result is already in, as after an ordinary close.
  app.on_exit();
  // The waker stops first, since tasks may still hold `repaint` when the window goes. The icon's
  // texture and the renderer are released while the OpenGL context exists, then the GLFW backend,
  // the ImGui context and last the window that they all rest on.
  waker->stop();
  app.tray.reset();
  os::set_menu_event_handler({});
  release_app_icon_texture();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  // Success here means that the window ran; how the session ended is in the outcome.
  return {};
}

}  // namespace

Result<void> run_agent_window(base::Runtime& runtime, host::RemoteHostSettings settings, std::string owner,
                              OutcomeCell outcome) {
  // The lambda captures by reference and moves the arguments out, so it must run once, and before
  // this function returns.
  return on_window_thread(
      [&] { return run_window(runtime, std::move(settings), std::move(owner), std::move(outcome)); });
}

}  // namespace tolvexan::desktop::ui
