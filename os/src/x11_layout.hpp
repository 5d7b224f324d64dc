// The X server's changes of the screen's layout, as events: the screen's size
// and its CRTCs and outputs (XRandR), and monitors added or taken away, which
// the server tells with a ConfigureNotify of the root window. Internal to os/.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tolvexan::os::x11 {

class LayoutEvents {
 public:
  // Asks the server for them on this connection (the connection's own event
  // mask of the root window becomes StructureNotifyMask).
  void select(Display* dpy) {
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, StructureNotifyMask);
    int error_base = 0;
    if (XRRQueryExtension(dpy, &randr_base_, &error_base)) {
      XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_base_ = -1;
    }
    selected_ = true;
  }

  bool selected() const { return selected_; }

  // True when the event tells of a layout change; Xlib's idea of the
  // screen's size is brought up to date with it.
  bool is_change(Display* dpy, XEvent& ev) const {
    if (!selected_) return false;
    if (ev.type == ConfigureNotify) {
      if (ev.xconfigure.window != DefaultRootWindow(dpy)) return false;
      XRRUpdateConfiguration(&ev);
      return true;
    }
    if (randr_base_ < 0) return false;
    if (ev.type == randr_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      return true;
    }
    return ev.type == randr_base_ + RRNotify;
  }

 private:
  int randr_base_ = -1;
  bool selected_ = false;
};

}  // namespace tolvexan::os::x11
