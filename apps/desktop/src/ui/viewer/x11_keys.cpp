#include "desktop/ui/viewer/x11_keys.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <X11/Xlibint.h>

#include <array>
#include <cstdint>

#include "base/log.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr const char* kX11KeysLog = "tolvexan::ui::viewer::win_keys";

// GLFW takes a key press that has the same server time as the last press of
// that key for a copy that an input method made of it, and drops it with
// its release: a key pressed again in the millisecond of its last press (a
// tool typing for a person does it) would be lost. Key presses are read
// here as they come from the server, before GLFW sees them, and a press
// that comes in the same millisecond as the last of its key (or, the clock
// having been moved on that way, before it) is dated a millisecond after
// it. Copies made by an input method are made from the press as dated here,
// and are still dropped.
struct PressTimes {
  ::Display* display = nullptr;
  Bool (*next)(::Display*, XEvent*, xEvent*) = nullptr;
  std::array<::Time, 256> last{};
};

PressTimes& press_times() {
  static PressTimes times;
  return times;
}

Bool date_key_press(::Display* display, XEvent* event, xEvent* wire) {
  PressTimes& times = press_times();
  const Bool kept = times.next(display, event, wire);
  if (!kept || display != times.display || event->type != KeyPress) return kept;
  const unsigned keycode = event->xkey.keycode & 0xFF;
  const ::Time last = times.last[keycode];
  // Server times are 32-bit milliseconds that wrap: "after" is within half
  // of their range.
  const std::uint32_t ahead = static_cast<std::uint32_t>(event->xkey.time - last);
  if (last != 0 && (ahead == 0 || ahead >= (1u << 31))) event->xkey.time = (last + 1) & 0xFFFFFFFFu;
  times.last[keycode] = event->xkey.time;
  return kept;
}

// Dates presses as above on `display` while it lives.
class KeyPressDating {
 public:
  explicit KeyPressDating(::Display* display) {
    PressTimes& times = press_times();
    if (times.display != nullptr) return;  // one window's at a time
    times = PressTimes{};
    times.display = display;
    times.next = XESetWireToEvent(display, KeyPress, date_key_press);  // under the display's lock
    installed_ = true;
  }
  ~KeyPressDating() {
    if (!installed_) return;
    PressTimes& times = press_times();
    XESetWireToEvent(times.display, KeyPress, times.next);
    times = PressTimes{};
  }
  KeyPressDating(const KeyPressDating&) = delete;
  KeyPressDating& operator=(const KeyPressDating&) = delete;

 private:
  bool installed_ = false;
};

class Grab final : public X11Keys {
 public:
  Grab(::Display* display, ::Window window) : display_(display), window_(window), dating_(display) {}
  ~Grab() override { set_capture(false); }

  void set_capture(bool on) override {
    if (on == grabbed_) return;
    if (on) {
      // Fails while the window is not viewable; the next frame tries again.
      const int status = XGrabKeyboard(display_, window_, True, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status != GrabSuccess) {
        if (!warned_) TVX_DEBUG(kX11KeysLog, "the keyboard cannot be taken yet ({})", status);
        warned_ = true;
        return;
      }
      grabbed_ = true;
    } else {
      XUngrabKeyboard(display_, CurrentTime);
      grabbed_ = false;
    }
    XFlush(display_);
  }

 private:
  ::Display* display_;
  ::Window window_;
  KeyPressDating dating_;
  bool grabbed_ = false;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<X11Keys> install_window_keys(GLFWwindow* window) {
  ::Display* display = glfwGetX11Display();
  const ::Window x_window = glfwGetX11Window(window);
  if (display == nullptr || x_window == 0) {
    TVX_WARN(kX11KeysLog, "cannot read the window's keys: the keyboard goes through GLFW");
    return nullptr;
  }
  return std::make_unique<Grab>(display, x_window);
}

}  // namespace tolvexan::desktop::ui::viewer
