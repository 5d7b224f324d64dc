#include "desktop/ui/viewer/window.hpp"
#include "desktop/ui/glfw_session.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <fmt/format.h>

#include <GLFW/glfw3.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/viewer/fit.hpp"
#include "desktop/ui/input_relay.hpp"
#include "desktop/ui/viewer/keys.hpp"
#include "desktop/ui/viewer/viewer_app.hpp"
#include "desktop/ui/viewer/viewer_ui.hpp"
#include "desktop/ui/viewer/x11_full_screen.hpp"
#include "desktop/ui/viewer/x11_keys.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr const char* kWindowLog = "tolvexan::ui::viewer";
// Stage timestamps of each new picture on the monotonic clock that every
// process of this computer shares (glass-to-glass measurements read them).
constexpr const char* kFramesLog = "tolvexan::ui::viewer::frames";

std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the GLFW callbacks add to; reached through the window's user pointer.
struct Window {
  GLFWwindow* glfw = nullptr;
  ViewerApp* app = nullptr;
  std::vector<InputEvent> frame_events;
  std::optional<Point> pointer;
  Modifiers modifiers;
  GLFWcursorposfun toolkit_cursor = nullptr;
  GLFWmousebuttonfun toolkit_button = nullptr;
  GLFWscrollfun toolkit_scroll = nullptr;
  GLFWcursorenterfun toolkit_enter = nullptr;
  std::unique_ptr<X11Keys> x11_keys;
  bool input_this_frame = false;
  // Keys and characters for the toolkit, handed on a frame at a time in
  // the order they came (see InputRelay): a press and its release in one
  // frame would be lost, and Tab and Space in one frame would move the
  // focus and lose the press. Only its key and character parts are used.
  InputRelay toolkit_keys;
  bool f8_taken = false;  // F8 gave the keys to the bar and is still down
  std::set<int> toolkit_down;  // keys pressed and not released, as the toolkit saw them
};

Window* of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }

// Nothing for the buttons past back and forward, which the other computer
// has no name for.
std::optional<proto::MouseButton> button_of(int b) {
  switch (b) {
    case GLFW_MOUSE_BUTTON_LEFT: return proto::MouseButton::Left;
    case GLFW_MOUSE_BUTTON_RIGHT: return proto::MouseButton::Right;
    case GLFW_MOUSE_BUTTON_MIDDLE: return proto::MouseButton::Middle;
    case GLFW_MOUSE_BUTTON_4: return proto::MouseButton::Back;
    case GLFW_MOUSE_BUTTON_5: return proto::MouseButton::Forward;
    default: return std::nullopt;
  }
}

Modifiers modifiers_of(int mods) {
  return {(mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0,
          (mods & GLFW_MOD_SUPER) != 0};
}

// A raw key for the other computer, onto `events`; false for a key without
// a name there, which the toolkit gets.
bool key_to_host(Window& w, int scancode, int action, int mods, std::vector<InputEvent>& events) {
  // A modifier that the other computer holds and that was let go while
  // the keyboard was elsewhere is let go there first.
  for (std::string_view up : held_modifiers_up(w.app->keys.held_keys, modifiers_of(mods)))
    events.push_back(input::HookKey{up, false});
  // The X key code is the evdev code plus 8.
  auto code = x11_key_code_name(scancode);
  if (!code) return false;
  TVX_DEBUG("tolvexan::ui::viewer::win_keys", "window keys: to the host code={} down={}", *code,
            action != GLFW_RELEASE);
  events.push_back(input::HookKey{*code, action != GLFW_RELEASE});
  return true;
}

// Keys that came while the window's controls had the keyboard wait for the
// toolkit, a press a frame; when a frame gave the keys back to the picture
// (Escape on the bar) before the toolkit was handed them, they were typed
// after it, for the other computer: they go there, in their order and
// ahead of what came since. What the toolkit was handed the press of (a
// release, a repeat) stays its own, and so do keys without a name there.
void keys_back_to_picture(Window& w) {
  if (!w.x11_keys || !w.app->window_keys || !w.app->key_capture->load(std::memory_order_relaxed)) return;
  auto& queue = w.toolkit_keys.queue;
  std::vector<InputEvent> to_host;
  for (auto it = queue.begin(); it != queue.end();) {
    const bool toolkit_holds = it->kind == InputRelay::Kind::key && w.toolkit_keys.key_down(it->code);
    if (it->kind == InputRelay::Kind::character && !to_host.empty()) {
      it = queue.erase(it);  // the text of a press that went to the other computer
    } else if (it->kind == InputRelay::Kind::key && !toolkit_holds &&
               key_to_host(w, it->scancode, it->action, it->mods, to_host)) {
      w.toolkit_down.erase(it->code);  // its release goes there too
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  w.frame_events.insert(w.frame_events.begin(), to_host.begin(), to_host.end());
}

void on_key(GLFWwindow* glfw, int key, int scancode, int action, int mods) {
  Window* w = of(glfw);
  w->input_this_frame = true;
  // F8 while the keys go to the other computer gives them to the header
  // bar, and F8 on the bar gives them back (with an F8 of their own); its
  // repeats and its release stay here.
  if (key == GLFW_KEY_F8) {
    if (action == GLFW_PRESS && (w->app->key_capture->load(std::memory_order_relaxed) || w->app->bar_keys)) {
      if (w->app->bar_keys) {
        w->app->keys_to_picture(true);
      } else {
        w->app->keys_to_bar();
      }
      w->f8_taken = true;
      return;
    }
    if (w->f8_taken) {
      if (action == GLFW_RELEASE) w->f8_taken = false;
      return;
    }
  }
  // A key pressed while the window's controls had the keys is released
  // there too, wherever the keys go by then (Escape on the bar hands them
  // to the other computer before its own release): else the toolkit would
  // hold it down for good.
  const bool toolkit_holds = action == GLFW_RELEASE && w->toolkit_down.erase(key) > 0;
  const bool capture = !toolkit_holds && w->app->key_capture->load(std::memory_order_relaxed);
  const Modifiers held_now = modifiers_of(mods);
  if (w->x11_keys && w->app->window_keys) {
    if (capture && key_to_host(*w, scancode, action, mods, w->frame_events)) return;  // the toolkit does not see it
  } else {
    const Modifiers now = held_now;
    // GLFW reports the modifier state before a modifier key's own change.
    Modifiers after = now;
    const bool down = action != GLFW_RELEASE;
    if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) after.shift = down;
    if (key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL) after.ctrl = down;
    if (key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT) after.alt = down;
    if (key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER) after.command = down;
    if (after != w->modifiers) {
      w->frame_events.push_back(input::ModifiersChanged{after});
      w->modifiers = after;
    }
    w->frame_events.push_back(input::Key{key, down});
  }
  if (action == GLFW_PRESS) w->toolkit_down.insert(key);
  w->toolkit_keys.queue.push_back({InputRelay::Kind::key, key, scancode, action, mods});
}

void on_char(GLFWwindow* glfw, unsigned int c) {
  Window* w = of(glfw);
  if (w->x11_keys && w->app->window_keys && w->app->key_capture->load(std::memory_order_relaxed)) return;
  w->toolkit_keys.queue.push_back({InputRelay::Kind::character, 0, 0, 0, 0, c});
}

void on_cursor(GLFWwindow* glfw, double x, double y) {
  Window* w = of(glfw);
  w->input_this_frame = true;
  const float upp = units_per_point(glfw);
  w->pointer = Point{static_cast<float>(x) / upp, static_cast<float>(y) / upp};
  w->frame_events.push_back(input::Moved{*w->pointer});
  if (w->toolkit_cursor) w->toolkit_cursor(glfw, x, y);
}

void on_enter(GLFWwindow* glfw, int entered) {
  Window* w = of(glfw);
  if (!entered) w->pointer.reset();
  if (w->toolkit_enter) w->toolkit_enter(glfw, entered);
}

void on_button(GLFWwindow* glfw, int button, int action, int mods) {
  Window* w = of(glfw);
  w->input_this_frame = true;
  if (auto named = button_of(button)) {
    double x = 0, y = 0;
    glfwGetCursorPos(glfw, &x, &y);
    const float upp = units_per_point(glfw);
    w->frame_events.push_back(input::Button{*named, action == GLFW_PRESS,
                                            Point{static_cast<float>(x) / upp, static_cast<float>(y) / upp}});
  }
  if (w->toolkit_button) w->toolkit_button(glfw, button, action, mods);
}

void on_scroll(GLFWwindow* glfw, double dx, double dy) {
  Window* w = of(glfw);
  w->input_this_frame = true;
  w->frame_events.push_back(input::Wheel{static_cast<float>(dx), static_cast<float>(dy), WheelUnit::lines});
  if (w->toolkit_scroll) w->toolkit_scroll(glfw, dx, dy);
}

// The size of the monitor (or of the primary one) in points.
std::optional<Size> monitor_points(GLFWmonitor* monitor) {
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (mode == nullptr) return std::nullopt;
  float sx = 1, sy = 1;
  glfwGetMonitorContentScale(monitor, &sx, &sy);
  if (!(sx > 0) || !(sy > 0)) sx = sy = 1;
  return Size{static_cast<float>(mode->width) / sx, static_cast<float>(mode->height) / sy};
}

std::optional<Size> primary_monitor_points() { return monitor_points(glfwGetPrimaryMonitor()); }

}  // namespace

Error viewer_window_failed_error(const Error& cause) {
  return Error(fmt::format("the window failed: {}", cause.to_string()));
}

namespace {

// What the window's session is: it gets the window's ends of the event and
// command channels and the frame slot in `args`, and starts on `runtime`.
using SessionStart = std::function<void(base::Runtime& runtime, tolvexan::viewer::ViewerSessionArgs args)>;

// The window's whole life on the calling thread. `computer_name`: the
// computer connected to, when it is one of the account's.
Result<void> run_window(base::Runtime& runtime, const std::optional<std::string>& computer_name,
                        const SessionStart& start_session) {
  const std::string title = computer_name ? fmt::format("{} \u00B7 tolvexan", *computer_name) : "tolvexan";

  auto fail = [&runtime](Error e) -> Result<void> {
    runtime.shutdown(std::chrono::milliseconds(0));
    return viewer_window_failed_error(e);
  };

  glfwSetErrorCallback([](int code, const char* text) { TVX_WARN(kWindowLog, "window system: {} ({})", text, code); });
  GlfwSession glfw;
  if (!glfw.ok) return fail(Error("no window system (is DISPLAY set?)"));
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "tolvexan-viewer");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tolvexan-viewer");
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);  // the size is in points
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown below, at a fixed size first
  const Size opening = opening_window_size(primary_monitor_points());
  GLFWwindow* glfw_window = glfwCreateWindow(static_cast<int>(opening.width), static_cast<int>(opening.height),
                                             title.c_str(), nullptr, nullptr);
  if (glfw_window == nullptr) return fail(Error("the viewer needs an OpenGL 3.3 renderer, and none could be made"));
  // A tiling window manager (i3) floats a window whose size is fixed when it
  // takes the window on, and keeps floating windows above tiled ones: the
  // main window, which has a fixed size, would hide a tiled viewer opened
  // from it. So the window is shown at a fixed size, floats there in front,
  // and takes its real limits once it is on screen, when the manager has
  // made its choice; a manager that floats every window only sees the
  // limits change.
  bool limits_fixed = true;
  auto resizable = [glfw_window, &limits_fixed] {
    if (!limits_fixed) return;
    glfwSetWindowSizeLimits(glfw_window, points_to_units(glfw_window, 480), points_to_units(glfw_window, 320),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    limits_fixed = false;
  };
  {
    int w = 0, h = 0;
    glfwGetWindowSize(glfw_window, &w, &h);
    glfwSetWindowSizeLimits(glfw_window, w, h, w, h);
    glfwShowWindow(glfw_window);
  }
  start_toolkit_on(glfw_window);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  auto pipeline = YuvPipeline::create();
  auto teardown = [&] {
    pipeline.reset();
    release_app_icon_texture();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(glfw_window);
  };
  if (!pipeline) {
    teardown();
    return fail(Error("the viewer needs the GPU renderer to paint the picture"));
  }

  // The app and its session.
  auto waker = std::make_shared<GlfwWaker>();
  auto [events_tx, events_rx] = base::unbounded_channel<tolvexan::viewer::ViewerEvent>();
  auto [commands_tx, commands_rx] = base::unbounded_channel<tolvexan::viewer::ViewerCommand>();
  ViewerApp app;
  app.peer_label = computer_name ? *computer_name : "the other computer";
  app.events = std::move(events_rx);
  app.commands = std::move(commands_tx);
  app.frame_slot = std::make_shared<tolvexan::viewer::DecodedFrameSlot>([waker] { waker->wake(); });
  auto sink = std::make_shared<const std::function<void(tolvexan::viewer::ViewerEvent)>>(
      [tx = std::make_shared<base::UnboundedSender<tolvexan::viewer::ViewerEvent>>(std::move(events_tx)),
       waker](tolvexan::viewer::ViewerEvent event) {
        (void)tx->send(std::move(event));  // a window that is gone drops it
        waker->wake();
      });
  {
    tolvexan::viewer::ViewerSessionArgs args;
    args.slot = app.frame_slot;
    args.sink = sink;
    args.commands = std::move(commands_rx);
    start_session(runtime, std::move(args));
  }
  sink.reset();

  Window window;
  window.glfw = glfw_window;
  window.app = &app;
  glfwSetWindowUserPointer(glfw_window, &window);
  window.toolkit_keys.toolkit_key = glfwSetKeyCallback(glfw_window, on_key);
  window.toolkit_keys.toolkit_char = glfwSetCharCallback(glfw_window, on_char);
  window.toolkit_cursor = glfwSetCursorPosCallback(glfw_window, on_cursor);
  window.toolkit_button = glfwSetMouseButtonCallback(glfw_window, on_button);
  window.toolkit_scroll = glfwSetScrollCallback(glfw_window, on_scroll);
  window.toolkit_enter = glfwSetCursorEnterCallback(glfw_window, on_enter);
  window.x11_keys = install_window_keys(glfw_window);
  if (window.x11_keys) {
    app.window_keys = true;
    TVX_INFO("tolvexan::ui::viewer::win_keys", "window keys on");
  } else {
    TVX_WARN(kWindowLog, "no X11 window to read the keys of: the keyboard goes through GLFW's key events");
  }

  WindowOps ops;
  ops.set_title = [glfw_window](const std::string& t) { glfwSetWindowTitle(glfw_window, t.c_str()); };
  ops.set_inner_size = [glfw_window, &resizable](float w, float h) {
    resizable();  // the window was taken on long before it has a picture
    glfwSetWindowSize(glfw_window, points_to_units(glfw_window, w), points_to_units(glfw_window, h));
  };
  ops.close = [glfw_window] { glfwSetWindowShouldClose(glfw_window, GLFW_TRUE); };
  ops.monitor_size = [glfw_window]() -> std::optional<std::pair<float, float>> {
    GLFWmonitor* monitor = glfwGetWindowMonitor(glfw_window);
    auto points = monitor_points(monitor != nullptr ? monitor : glfwGetPrimaryMonitor());
    if (!points) return std::nullopt;
    return std::pair{points->width, points->height};
  };
  X11FullScreen full_screen(glfw_window);
  ops.set_full_screen = [&full_screen](bool on) { full_screen.set(on); };
  ops.is_full_screen = [&full_screen] { return full_screen.on(); };

  bool repaint_soon = true;
  int settle_frames = 2;  // the toolkit needs a frame after input to show its effect
  bool redraw_now = false;  // the last frame lacked glyphs and was not shown
  bool keys_wait = false;   // keys for the toolkit wait for the next frame
  std::optional<Error> failed;  // the window can't go on
  while (!glfwWindowShouldClose(glfw_window)) {
    if (window_server_gone()) {
      failed = Error("the connection to the X server was lost");
      break;
    }
    if (limits_fixed && glfwGetWindowAttrib(glfw_window, GLFW_VISIBLE) == GLFW_TRUE) resizable();
    if (redraw_now || keys_wait) {
      glfwPollEvents();
    } else if (repaint_soon) {
      glfwWaitEventsTimeout(1.0 / 30.0);
    } else if (settle_frames > 0) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(app.toast ? 0.25 : 1.0);
    }
    keys_back_to_picture(window);
    if (!window.toolkit_keys.queue.empty()) window.input_this_frame = true;
    keys_wait = window.toolkit_keys.deliver(glfw_window);
    const auto now = Clock::now();
    if (window.input_this_frame) {
      settle_frames = 2;
      app.note_input(now);
    }
    window.input_this_frame = false;
    if (settle_frames > 0) --settle_frames;

    const bool focused = glfwGetWindowAttrib(glfw_window, GLFW_FOCUSED) == GLFW_TRUE;
    app.process_events(focused, now, ops);
    if (window.x11_keys) window.x11_keys->set_capture(app.hold_keyboard);

    ImGui_ImplOpenGL3_NewFrame();
    refresh_window_fonts(glfw_window, [] {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    });
    ImGui_ImplGlfw_NewFrame();
    frame_in_points(glfw_window, ImGui::GetIO());
    ImGui::NewFrame();
    std::vector<InputEvent> frame_events;
    frame_events.swap(window.frame_events);
    app.input_pass(frame_events, window.pointer);
    const std::uint64_t painted_before = app.painted_serial;
    const auto command = draw_viewer_frame(app, pipeline.get(), now);
    if (command) app.run_command(*command, ops);
    repaint_soon = app.animating() || command.has_value();
    const std::uint64_t new_picture = app.painted_serial != painted_before ? app.painted_serial : 0;
    if (new_picture != 0) TVX_TRACE(kFramesLog, "frame {} handed to the window at {} us", new_picture, monotonic_us());
    ImGui::Render();
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(glfw_window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0.067f, 0.098f, 0.133f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (new_picture != 0) TVX_TRACE(kFramesLog, "frame {} drawn at {} us", new_picture, monotonic_us());
    // Text that the atlas lacked is drawn again with it before it is shown.
    redraw_now = fonts_pending();
    if (!redraw_now) {
      glfwSwapBuffers(glfw_window);
      if (new_picture != 0) TVX_TRACE(kFramesLog, "frame {} swapped at {} us", new_picture, monotonic_us());
    }

  }

  // The session ends; the other side hears why when the window failed.
  if (failed) {
    app.on_exit(std::chrono::seconds(2),
                "The helper's side failed: " + viewer_window_failed_error(*failed).to_string());
  } else {
    app.on_exit();
  }
  waker->stop();
  window.x11_keys.reset();
  teardown();
  // The session may still wait on the commands: closing them while the
  // runtime runs hands its wait back to the runtime, which ends it or drops
  // it with the rest. Closed after the shutdown, the wait would be woken on
  // a runtime that is gone.
  app.commands = {};
  app.events.close();
  runtime.shutdown(std::chrono::milliseconds(500));
  if (failed) return viewer_window_failed_error(*failed);
  return {};
}

}  // namespace

Result<void> run_viewer_window(base::Runtime& runtime, std::string server, std::string token,
                               tolvexan::viewer::ViewerSessionTarget target,
                               tolvexan::viewer::ViewerSessionOptions options) {
  std::optional<std::string> computer_name;
  if (const auto* computer = std::get_if<tolvexan::viewer::ComputerTarget>(&target)) computer_name = computer->name;
  const SessionStart start = [&](base::Runtime& on, tolvexan::viewer::ViewerSessionArgs args) {
    args.server = std::move(server);
    args.token = std::move(token);
    args.target = std::move(target);
    args.options = options;
    (void)on.spawn(tolvexan::viewer::run_viewer_session_task(std::move(args)));
  };
  return on_window_thread([&] { return run_window(runtime, computer_name, start); });
}

Result<void> run_ended_viewer_window(base::Runtime& runtime, std::optional<std::string> computer_name,
                                     std::string reason) {
  // No session: its end, as a session that could not start reports it.
  const SessionStart start = [&](base::Runtime&, tolvexan::viewer::ViewerSessionArgs args) {
    (*args.sink)(tolvexan::viewer::event::Ended{std::move(reason)});
  };
  return on_window_thread([&] { return run_window(runtime, computer_name, start); });
}

}  // namespace tolvexan::desktop::ui::viewer
