#include "desktop/ui/viewer/x11_keys.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "base/log.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr const char* kX11KeysLog = "tolvexan::ui::viewer::win_keys";

class Grab final : public X11Keys {
 public:
  Grab(::Display* display, ::Window window) : display_(display), window_(window) {}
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
