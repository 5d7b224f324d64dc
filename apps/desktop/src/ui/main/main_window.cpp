#include "desktop/ui/main/main_window.hpp"
#include "desktop/ui/glfw_session.hpp"
#include "desktop/ui/input_relay.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>

#include <fmt/format.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/main/main_view.hpp"
#include "desktop/ui/main/ui_shots.hpp"
#include "desktop/ui/main/window_app.hpp"
#include "desktop/ui/main/workers.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

constexpr const char* kWindowLog = "tolvexan::ui";

enum class Renderer { OpenGl3, OpenGl2 };

Renderer renderer_from_env() {
  const char* value = std::getenv("TOLVEXAN_WINDOW_RENDERER");
  if (value != nullptr && std::string_view(value) == kSecondRenderer) return Renderer::OpenGl2;
  return Renderer::OpenGl3;
}

class GlfwControls final : public WindowControls {
 public:
  explicit GlfwControls(GLFWwindow* w) : w_(w) {}

  void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }
  void restore() override {
    if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(w_);
    glfwShowWindow(w_);
  }
  void focus() override { glfwFocusWindow(w_); }
  void request_attention() override { glfwRequestWindowAttention(w_); }
  void copy_text(const std::string& text) override { glfwSetClipboardString(w_, text.c_str()); }
  void repaint_after(Clock::duration delay) override {
    const auto at = Clock::now() + delay;
    if (!next_frame || at < *next_frame) next_frame = at;
  }
  std::optional<Point> outer_position() override {
    if (placing_) return placing_->at;
    int x = 0, y = 0;
    glfwGetWindowPos(w_, &x, &y);
    const Frame f = frame();
    const float upp = units_per_point(w_);
    return Point{static_cast<float>(x - f.left) / upp, static_cast<float>(y - f.top) / upp};
  }
  void set_outer_position(Point at) override {
    placing_ = Placing{at, Clock::now()};
    place_once_settled();
  }
  void set_decorated(bool on) override { glfwSetWindowAttrib(w_, GLFW_DECORATED, on ? GLFW_TRUE : GLFW_FALSE); }
  void set_inner_size(float width, float height) override {
    size_ = std::pair{points_to_units(w_, width), points_to_units(w_, height)};
    glfwSetWindowSize(w_, size_->first, size_->second);
  }
  // A move asked for with a change of form (decorations, size, level) is
  // made once the window manager has carried the change out: the window at
  // its new size and, where the manager frames windows, in its new frame.
  // A move that reaches the manager in the middle of it can be placed from
  // the form before (seen: a window that comes back from the banner a
  // title bar lower, or hundreds of pixels to the side). A manager that
  // never gets there is given the move anyway after a while. Called once a
  // frame, and at once when the move is asked for.
  void place_once_settled() {
    if (!placing_) return;
    if (Clock::now() - placing_->asked < kSettleLimit && !settled()) {
      repaint_after(kSettlePoll);
      return;
    }
    const Frame f = frame();
    glfwSetWindowPos(w_, points_to_units(w_, placing_->at.x) + f.left, points_to_units(w_, placing_->at.y) + f.top);
    placing_.reset();
  }
  void set_always_on_top(bool on) override { glfwSetWindowAttrib(w_, GLFW_FLOATING, on ? GLFW_TRUE : GLFW_FALSE); }
  std::optional<std::pair<float, float>> monitor_size() override {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (mode == nullptr) return std::nullopt;
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    return std::pair{static_cast<float>(mode->width) / sx, static_cast<float>(mode->height) / sy};
  }

  std::optional<Clock::time_point> next_frame;

 private:
  struct Frame {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool any() const { return left != 0 || top != 0 || right != 0 || bottom != 0; }
  };

  // The window manager's frame around the window. When the decorations come
  // back (the banner's end), the window manager reports its frame anew only
  // once it has framed the window again, some time after the window is
  // moved: until then the frame it reports is none, and the window would be
  // placed as if it had none, a title bar higher each time. So the frame
  // that it last reported around the decorated window stands in until then.
  Frame frame() {
    if (glfwGetWindowAttrib(w_, GLFW_DECORATED) != GLFW_TRUE) return {};
    Frame f;
    glfwGetWindowFrameSize(w_, &f.left, &f.top, &f.right, &f.bottom);
    if (f.any()) {
      decorated_frame_ = f;
    } else if (decorated_frame_) {
      f = *decorated_frame_;
    }
    return f;
  }

  bool settled() {
    if (size_) {
      int w = 0, h = 0;
      glfwGetWindowSize(w_, &w, &h);
      if (std::pair{w, h} != *size_) return false;
    }
    // A manager that has framed the window before frames it again.
    if (glfwGetWindowAttrib(w_, GLFW_DECORATED) == GLFW_TRUE && decorated_frame_) {
      Frame now;
      glfwGetWindowFrameSize(w_, &now.left, &now.top, &now.right, &now.bottom);
      if (!now.any()) return false;
    }
    return true;
  }

  struct Placing {
    Point at;
    Clock::time_point asked;
  };
  static constexpr auto kSettlePoll = std::chrono::milliseconds(10);
  static constexpr auto kSettleLimit = std::chrono::seconds(2);

  GLFWwindow* w_;
  std::optional<Frame> decorated_frame_;
  std::optional<std::pair<int, int>> size_;
  std::optional<Placing> placing_;
};

base::Task<void> quit_window_on_signal(Notifier n) {
  auto waiting = base::quit_signal();
  co_await std::move(waiting);
  TVX_INFO(kWindowLog, "window: quitting on signal");
  n.post(ui_event::Quit{});
}

// This process's own arguments, all but the program name.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool spinner_screen(const Screen& s) {
  if (const auto* c = std::get_if<screen::Connect>(&s)) return !c->device_list;
  return is<screen::Starting>(s) || is<screen::Code>(s) || is<screen::Connecting>(s) || is<screen::RemoteBusy>(s) ||
         is<screen::RemoteLinking>(s) || is<screen::SignInLinking>(s);
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct WindowOutcome {
  Result<void> result;
  bool app_created = false;
  bool renderer_failed = false;  // the window system was there; drawing was not
};

WindowOutcome run_window(base::Runtime& runtime, ShareOptions options, StartMode mode, Renderer renderer) {
  WindowOutcome outcome{Result<void>(), false};
  auto fail = [&](std::string text) {
    outcome.result = Error(std::move(text));
    return std::move(outcome);
  };
  glfwSetErrorCallback([](int code, const char* text) { TVX_WARN(kWindowLog, "window system: {} ({})", text, code); });
  GlfwSession glfw;
  if (!glfw.ok) return fail("no window system (is DISPLAY set?)");
  if (renderer == Renderer::OpenGl3) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  } else {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  }
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "tolvexan");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tolvexan");
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);  // the size is in points
  GLFWwindow* glfw_window = glfwCreateWindow(static_cast<int>(kNormalWidth), static_cast<int>(kNormalHeight),
                                             "tolvexan", nullptr, nullptr);
  if (glfw_window == nullptr) {
    // The driver that refused the context stays loaded, as it does for one
    // that made it (see keep_gl_driver_loaded).
    keep_gl_driver_loaded();
    outcome.renderer_failed = true;
    return fail(renderer == Renderer::OpenGl3 ? "no OpenGL 3.3 renderer could be made"
                                              : "no OpenGL 2.1 renderer could be made");
  }
  start_toolkit_on(glfw_window);
  const bool renderer_ok =
      renderer == Renderer::OpenGl3 ? ImGui_ImplOpenGL3_Init("#version 330 core") : ImGui_ImplOpenGL2_Init();
  auto teardown = [&] {
    release_app_icon_texture();
    if (renderer_ok) {
      if (renderer == Renderer::OpenGl3) {
        ImGui_ImplOpenGL3_Shutdown();
      } else {
        ImGui_ImplOpenGL2_Shutdown();
      }
    }
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(glfw_window);
  };
  if (!renderer_ok) {
    teardown();
    outcome.renderer_failed = true;
    return fail("the renderer could not be set up");
  }

  InputRelay input;
  input.install(glfw_window);

  // From here on the window's state exists: no other renderer is tried.
  outcome.app_created = true;
  auto waker = std::make_shared<GlfwWaker>();
  Repaint repaint = std::make_shared<const std::function<void()>>([waker] { waker->wake(); });
  GlfwControls controls(glfw_window);
  RuntimeWorkers workers(runtime);
  WindowApp app(std::move(options), controls, workers, repaint);
  (void)runtime.spawn(quit_window_on_signal(app.notifier()));
  start_window_request_watcher(repaint);
  app.apply_start_mode(mode);
  auto shots = ui_shots_from_env();
  StripDrag drag{glfw_window};

  int settle_frames = 3;  // the toolkit needs a frame or two after input to show its effect
  while (!glfwWindowShouldClose(glfw_window)) {
    if (window_server_gone()) {
      outcome.result = Error("the connection to the X server was lost");
      break;
    }
    if (settle_frames > 0) {
      glfwPollEvents();
      --settle_frames;
    } else {
      const auto now = Clock::now();
      if (controls.next_frame && *controls.next_frame <= now) {
        glfwPollEvents();
      } else if (controls.next_frame) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(*controls.next_frame - now).count());
      } else {
        glfwWaitEvents();
      }
      settle_frames = 2;
    }
    // The wait may have been ended by the server's going.
    if (window_server_gone()) {
      outcome.result = Error("the connection to the X server was lost");
      break;
    }
    if (input.input_seen) settle_frames = std::max(settle_frames, 2);
    input.input_seen = false;
    if (input.deliver(glfw_window)) settle_frames = std::max(settle_frames, 2);
    const auto now = Clock::now();
    if (controls.next_frame && *controls.next_frame <= now) controls.next_frame.reset();

    app.process_events(now);
    controls.place_once_settled();
    const auto [moved_x, moved_y] = drag.follow();
    input.window_moved(moved_x, moved_y);
    if (renderer == Renderer::OpenGl3) {
      ImGui_ImplOpenGL3_NewFrame();
    } else {
      ImGui_ImplOpenGL2_NewFrame();
    }
    refresh_window_fonts(glfw_window, [renderer] {
      if (renderer == Renderer::OpenGl3) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      } else {
        ImGui_ImplOpenGL2_DestroyFontsTexture();
        ImGui_ImplOpenGL2_CreateFontsTexture();
      }
    });
    ImGui_ImplGlfw_NewFrame();
    input.apply(ImGui::GetIO());
    frame_in_points(glfw_window, ImGui::GetIO());
    ImGui::NewFrame();

    app.handle_window_request(take_window_request());
    begin_whole_window("main");
    const ViewContext context = app.view_context(unix_now());
    auto command = draw_window_body(app.screen(), context, &StripDrag::start, &drag);
    ImGui::End();
    if (command) {
      app.run_command(*command);
      controls.repaint_after(Clock::duration::zero());
    }
    if (spinner_screen(app.screen())) controls.repaint_after(std::chrono::milliseconds(66));
    bool shooting = false;
    if (shots) {
      shooting = take_ui_shot_step(*shots, screen_name(app.screen()), now,
                                   [&controls](Clock::duration d) { controls.repaint_after(d); });
    }

    ImGui::Render();
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(glfw_window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0.067f, 0.098f, 0.133f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    if (renderer == Renderer::OpenGl3) {
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    } else {
      ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    }
    if (fonts_pending()) {
      // Text that the atlas lacked is drawn again with it before it is shown
      // (or shot).
      controls.repaint_after(Clock::duration::zero());
      continue;
    }
    if (shooting && shots->requested) save_ui_shot(*shots, fb_w, fb_h);
    glfwSwapBuffers(glfw_window);
  }
  InputRelay::current() = nullptr;

  app.on_exit();
  waker->stop();
  teardown();
  return outcome;
}

}  // namespace

Result<void> run_main_window(ShareOptions options, StartMode mode) {
  const WindowRequest request = request_for(mode);
  if (hand_over_to_open_window(request, HandOverTiming{})) return {};
  auto guard = write_window_pid();

  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    guard.reset();
    return Error(std::string("the runtime could not start: ") + e.what());
  }
  base::arm_quit_signals();
  const Renderer renderer = renderer_from_env();
  auto outcome = on_window_thread([&] { return run_window(*runtime, std::move(options), mode, renderer); });
  runtime->shutdown(std::chrono::milliseconds(500));

  if (outcome.result.ok()) {
    guard.reset();
    return {};
  }
  // Only a window that came up but could not draw is tried again with the
  // other renderer; without a window system the second would fail alike.
  if (renderer == Renderer::OpenGl3 && !outcome.app_created && outcome.renderer_failed) {
    TVX_WARN(kWindowLog, "the window can't draw with OpenGL 3.3 ({}); opening it with OpenGL 2.1",
             outcome.result.error().to_string());
    guard.reset();
    auto program = running_program();
    if (!program) return Error("the program's own file can't be found");
    auto started = start_program(*program, own_arguments(), false,
                                 {"TOLVEXAN_WINDOW_RENDERER=" + std::string(kSecondRenderer)});
    if (!started.ok()) return started.error();
    return {};
  }
  guard.reset();
  return Error(fmt::format("the window failed: {}", outcome.result.error().to_string()));
}

}  // namespace tolvexan::desktop::ui::main_window
