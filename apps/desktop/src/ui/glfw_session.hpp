#pragma once
// What every window of the program needs of GLFW around its loop.
#include <GLFW/glfw3.h>

#include <mutex>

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

}  // namespace tolvexan::desktop::ui
