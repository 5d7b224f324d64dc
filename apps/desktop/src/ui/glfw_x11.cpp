#include "desktop/ui/glfw_session.hpp"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <atomic>

#include "base/log.hpp"

namespace tolvexan::desktop::ui {

namespace {

constexpr const char* kWindowSystemLog = "tolvexan::ui";

// One GLFW session at a time in a process, and one X connection in it.
std::atomic<bool> g_server_gone{false};

void on_server_gone(Display*, void*) {
  if (!g_server_gone.exchange(true)) TVX_INFO(kWindowSystemLog, "window system: the X server went away");
  // GLFW's wait for events goes on while Xlib has nothing to give, and a
  // dead connection's socket stays ready: it would go round at a full core
  // and never return. Its empty event (a byte on a pipe of its own, no X)
  // ends the wait, and the window's loop sees the loss.
  glfwPostEmptyEvent();
}

}  // namespace

void follow_window_server() {
  g_server_gone.store(false);
  // Xlib ends the process when a connection's server goes, unless the
  // connection says otherwise: GLFW's then fails its calls, and the window
  // sees it at its next frame.
  if (Display* display = glfwGetX11Display()) XSetIOErrorExitHandler(display, on_server_gone, nullptr);
}

bool window_server_gone() {
  if (g_server_gone.load()) return true;
  Display* display = glfwGetX11Display();
  if (display == nullptr) return false;
  if (os::x11_server_hung_up(ConnectionNumber(display))) on_server_gone(display, nullptr);
  return g_server_gone.load();
}

}  // namespace tolvexan::desktop::ui
