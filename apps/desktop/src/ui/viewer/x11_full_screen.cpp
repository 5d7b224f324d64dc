/*
 * Reads and changes the full-screen state of a GLFW window on X11. on() accepts either sign of it:
 * a monitor held through GLFW, or the state atom in the window's own property. set() sends a
 * request to the root window when the root's list of supported atoms names full screen; otherwise
 * GLFW covers the primary monitor, and the place and size saved just before are what turning it
 * off restores.
 */
#include "desktop/ui/viewer/x11_full_screen.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include "base/log.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr const char* kFullScreenLog = "tolvexan::ui::viewer";

// The atoms of a window's (or the root's) list property `list`.
bool list_holds(::Display* display, ::Window window, ::Atom list, ::Atom wanted) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most 1024 32-bit items are read, so an atom further down the list is not found. An absent
  // property ends as false.
  if (XGetWindowProperty(display, window, list, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return false;
  }
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    // Xlib hands over format 32 items as C longs, even where a long has 64 bits, so a 32-bit
    // element type would misread the list.
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  XFree(data);
  return found;
}

struct Atoms {
  ::Atom state, full_screen, supported;
};

Atoms atoms_of(::Display* display) {
  return {XInternAtom(display, "_NET_WM_STATE", False), XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False),
          XInternAtom(display, "_NET_SUPPORTED", False)};
}

// A window manager that keeps full screen for its windows runs.
bool manager_keeps_full_screen(::Display* display, const Atoms& a) {
  return list_holds(display, DefaultRootWindow(display), a.supported, a.full_screen);
}

}  // namespace

bool X11FullScreen::on() const {
  if (glfwGetWindowMonitor(window_) != nullptr) return true;
  ::Display* display = glfwGetX11Display();
  const ::Window x_window = glfwGetX11Window(window_);
  if (display == nullptr || x_window == 0) return false;
  const Atoms a = atoms_of(display);
  return list_holds(display, x_window, a.state, a.full_screen);
}

void X11FullScreen::set(bool wanted) {
  // Tested before the window manager is asked, because this full screen was made by GLFW and ends
  // by giving the window back its saved rectangle.
  if (!wanted && glfwGetWindowMonitor(window_) != nullptr) {
    glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_, 0);
    return;
  }
  ::Display* display = glfwGetX11Display();
  const ::Window x_window = glfwGetX11Window(window_);
  if (display != nullptr && x_window != 0) {
    const Atoms a = atoms_of(display);
    if (manager_keeps_full_screen(display, a)) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = x_window;
      e.xclient.message_type = a.state;
      e.xclient.format = 32;
      e.xclient.data.l[0] = wanted ? 1 : 0;  // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE
      e.xclient.data.l[1] = static_cast<long>(a.full_screen);
      e.xclient.data.l[2] = 0;
      e.xclient.data.l[3] = 1;  // asked by an application
      XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
      // Without the flush the request could wait in Xlib's output buffer.
      XFlush(display);
      TVX_DEBUG(kFullScreenLog, "full screen asked of the window manager on={}", wanted);
      return;
    }
  }
  if (!wanted) return;
  // No window manager to ask: the window covers the primary monitor.
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (mode == nullptr) return;
  // Read before the switch below, which changes both.
  glfwGetWindowPos(window_, &saved_x_, &saved_y_);
  glfwGetWindowSize(window_, &saved_w_, &saved_h_);
  glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

}  // namespace tolvexan::desktop::ui::viewer
