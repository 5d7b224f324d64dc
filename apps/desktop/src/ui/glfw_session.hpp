#pragma once
// What every window of the program needs of GLFW around its loop.
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <GLFW/glfw3.h>
#include <pthread.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/gl_driver.hpp"
#include "desktop/ui/theme.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::desktop::ui {

// Runs `run`, a window's whole life from glfwInit to glfwTerminate, on a
// thread of its own that has ended when this returns `run`'s result (or
// rethrows what it threw). The GL driver runs its code on the thread that
// draws, and a driver that came as a module of its own (Mesa's software
// driver and the LLVM it compiles shaders with) leaves that thread a
// thread-local block, allocated on first use, that stays as long as the
// thread does. The leak check at exit reads the blocks of every thread still
// alive, the exiting one too, and misreads a block that happens to begin 16
// bytes into a page (it takes the heap's own header before it for a size and
// an address) and crashes. A thread that has ended has no such block left.
template <class Run>
auto on_window_thread(Run run) -> std::invoke_result_t<Run&> {
  using R = std::invoke_result_t<Run&>;
  std::optional<R> result;
  std::exception_ptr failure;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "window");
    try {
      result.emplace(run());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// After glfwInit: the end of GLFW's X server no longer ends the process.
void follow_window_server();
// True once GLFW's X server went away (a logout, the display server
// ending): no window of it can be shown any more, and its loop ends.
bool window_server_gone();

// GLFW for the length of a window's run.
struct GlfwSession {
  bool ok = false;
  GlfwSession() {
    os::survive_x11_server_losses();
    ok = glfwInit() == GLFW_TRUE;
    if (ok) follow_window_server();
  }
  ~GlfwSession() {
    if (ok) glfwTerminate();
  }
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
};

// Wakes the event loop from any thread, until the window is gone.
struct GlfwWaker {
  std::mutex mutex;
  bool alive = true;
  void wake() {
    std::lock_guard lock(mutex);
    if (alive) glfwPostEmptyEvent();
  }
  void stop() {
    std::lock_guard lock(mutex);
    alive = false;
  }
};

// The windows lay out in points. A point is `pixels_per_point` pixels: the
// window's content scale (Xft.dpi / 96 on X11). GLFW gives window sizes,
// positions and the pointer in window units: pixels on X11, points where
// the system scales windows itself.
inline float pixels_per_point(GLFWwindow* window) {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  return sx > 0 && std::isfinite(sx) ? sx : 1.0f;
}

inline float units_per_point(GLFWwindow* window) {
  int ww = 0, wh = 0, fw = 0, fh = 0;
  glfwGetWindowSize(window, &ww, &wh);
  glfwGetFramebufferSize(window, &fw, &fh);
  const float pixels_per_unit = ww > 0 && fw > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.0f;
  return pixels_per_point(window) / pixels_per_unit;
}

inline int points_to_units(GLFWwindow* window, float points) {
  return static_cast<int>(std::lround(points * units_per_point(window)));
}

// Before the renderer's new frame: the fonts follow the window's density and
// take the characters drawn in the last frame. `remake_texture` gives the
// renderer the new atlas.
template <class RemakeTexture>
void refresh_window_fonts(GLFWwindow* window, RemakeTexture remake_texture) {
  if (refresh_fonts(ImGui::GetIO(), pixels_per_point(window))) remake_texture();
}

// After the platform's new frame (and whatever else set the pointer): the
// toolkit's display and pointer in points, drawn at the window's density.
inline void frame_in_points(GLFWwindow* window, ImGuiIO& io) {
  const float ppp = pixels_per_point(window);
  const float upp = units_per_point(window);
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  // A window whose X server has just gone reads back no size (GLFW hands
  // on what the failed request left): the frame is empty, not negative.
  fw = std::max(fw, 0);
  fh = std::max(fh, 0);
  io.DisplaySize = ImVec2(static_cast<float>(fw) / ppp, static_cast<float>(fh) / ppp);
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / upp, io.MousePos.y / upp);
}

// A borderless strip moved by the pointer: from the press that starts the
// drag, the window follows the pointer until the left button is up, and
// lands where it was let go.
struct StripDrag {
  GLFWwindow* window = nullptr;
  bool active = false;
  double grab_x = 0, grab_y = 0;  // the pointer within the window at the press

  // In the toolkit's frame that took the press. The grab point is where the
  // press was, not where the pointer is now: the first moves may have come
  // with the press, and the window would follow only the later ones.
  static void start(void* self) {
    auto* d = static_cast<StripDrag*>(self);
    const ImVec2 press = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
    const float upp = units_per_point(d->window);
    d->grab_x = press.x * upp;
    d->grab_y = press.y * upp;
    d->active = true;
  }
  // Once a frame, before the toolkit's; how far the window moved.
  std::pair<int, int> follow() {
    if (!active) return {0, 0};
    // The last motions and the release can come in one batch of events (a
    // busy machine, a quick hand): the window moves to the pointer once more
    // before the drag ends, or it would stop short of where it was let go.
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) active = false;
    double cx = 0, cy = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(window, &cx, &cy);
    glfwGetWindowPos(window, &wx, &wy);
    const int dx = static_cast<int>(std::lround(cx - grab_x)), dy = static_cast<int>(std::lround(cy - grab_y));
    if (dx != 0 || dy != 0) glfwSetWindowPos(window, wx + dx, wy + dy);
    return {dx, dy};
  }
};

// A new window made ready for the toolkit: the program's icon, its GL
// context current without waiting for the screen's refresh (and its driver
// kept loaded to the end), and the toolkit's context with the program's
// fonts and GLFW's input. The renderer is the caller's to start.
inline void start_toolkit_on(GLFWwindow* window) {
  load_app_icon(window);
  glfwMakeContextCurrent(window);
  keep_gl_driver_loaded();
  glfwSwapInterval(0);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  install_fonts(io, pixels_per_point(window));
  ImGui_ImplGlfw_InitForOpenGL(window, true);
}

}  // namespace tolvexan::desktop::ui
