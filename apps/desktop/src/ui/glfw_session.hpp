#pragma once
// What every window of the program needs of GLFW around its loop.
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <GLFW/glfw3.h>

#include <mutex>

#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/gl_driver.hpp"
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
  install_fonts(io);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
}

}  // namespace tolvexan::desktop::ui
