#pragma once
// What every window of the program needs of GLFW around its loop.
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <GLFW/glfw3.h>

#include <cmath>
#include <mutex>

#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {

// GLFW for the length of a window's run.
struct GlfwSession {
  bool ok = false;
  GlfwSession() { ok = glfwInit() == GLFW_TRUE; }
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

// A borderless strip moved by the pointer: from the press that starts the
// drag, the window follows the pointer until the left button is up.
struct StripDrag {
  GLFWwindow* window = nullptr;
  bool active = false;
  double grab_x = 0, grab_y = 0;  // the pointer within the window at the start

  static void start(void* self) {
    auto* d = static_cast<StripDrag*>(self);
    glfwGetCursorPos(d->window, &d->grab_x, &d->grab_y);
    d->active = true;
  }
  // Once a frame, before the toolkit's.
  void follow() {
    if (!active) return;
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      active = false;
      return;
    }
    double cx = 0, cy = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(window, &cx, &cy);
    glfwGetWindowPos(window, &wx, &wy);
    const int dx = static_cast<int>(std::lround(cx - grab_x)), dy = static_cast<int>(std::lround(cy - grab_y));
    if (dx != 0 || dy != 0) glfwSetWindowPos(window, wx + dx, wy + dy);
  }
};

// A new window made ready for the toolkit: the program's icon, its GL
// context current without waiting for the screen's refresh, and the
// toolkit's context with the program's fonts and GLFW's input. The renderer
// is the caller's to start.
inline void start_toolkit_on(GLFWwindow* window) {
  load_app_icon(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  install_fonts(io);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
}

}  // namespace tolvexan::desktop::ui
