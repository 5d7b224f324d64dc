/*
 * Claims the system tray selection for a small unmapped window on an X connection of its own, and
 * returns that connection as the handle, or null on failure.
 */
#include "tray_owner.hpp"

#include <X11/Xlib.h>

namespace tolvexan::desktop::testing {

std::shared_ptr<void> own_tray_selection(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(dpy, selection, w, CurrentTime);
  XSync(dpy, False);
  // Setting the owner reports no refusal, so the server is asked who holds it.
  if (XGetSelectionOwner(dpy, selection) != w) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  // Closing the connection destroys the window, which gives up the selection.
  return std::shared_ptr<void>(dpy, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); });
}

}  // namespace tolvexan::desktop::testing
