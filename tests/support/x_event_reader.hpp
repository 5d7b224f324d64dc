// Test support: an X client that covers the screen with an input window, takes
// the keyboard focus and records the pointer, button and key events it gets.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolvexan::test {

struct XInputRecord {
  int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;  // keycode or button
  int x = 0;            // root position
  int y = 0;
};

class XEventReader {
 public:
  explicit XEventReader(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    window_ = XCreateWindow(dpy_, root, 0, 0, DisplayWidth(dpy_, 0), DisplayHeight(dpy_, 0), 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy_, window_);
    XEvent event;
    do {
      XWindowEvent(dpy_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~XEventReader() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XEventReader(const XEventReader&) = delete;
  XEventReader& operator=(const XEventReader&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }
  const std::vector<XInputRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

  // Reads events until `done` holds for the records so far or the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        take(event);
      }
      if (done(records_)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // The count of records of `type` (and `detail`, when not 0).
  static std::size_t count(const std::vector<XInputRecord>& records, int type, unsigned detail = 0) {
    std::size_t n = 0;
    for (const XInputRecord& r : records) n += (r.type == type && (detail == 0 || r.detail == detail)) ? 1 : 0;
    return n;
  }

  // The first keysym that the server maps `keycode` to right now.
  KeySym keysym(unsigned keycode) const {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(keycode), 1, &per_code);
    KeySym sym = (syms != nullptr && per_code > 0) ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    return sym;
  }

  // The pointer's root position and button mask, asked of the server.
  bool query_pointer(int& x, int& y, unsigned& mask) const {
    Window root_return, child;
    int wx, wy;
    return XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_return, &child, &x, &y, &wx, &wy, &mask) != 0;
  }

  // Whether the server has `keycode` down now.
  bool key_down(unsigned keycode) const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

 private:
  void take(const XEvent& event) {
    switch (event.type) {
      case KeyPress:
      case KeyRelease:
        records_.push_back({event.type, event.xkey.keycode, event.xkey.x_root, event.xkey.y_root});
        break;
      case ButtonPress:
      case ButtonRelease:
        records_.push_back({event.type, event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
        break;
      case MotionNotify:
        records_.push_back({event.type, 0, event.xmotion.x_root, event.xmotion.y_root});
        break;
      case MappingNotify: {
        XMappingEvent copy = event.xmapping;
        XRefreshKeyboardMapping(&copy);
        break;
      }
      default:
        break;
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  std::vector<XInputRecord> records_;
};

}  // namespace tolvexan::test
