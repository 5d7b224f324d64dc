// The raw keyboard of the viewer window on X11. While key capture is on
// and the helper works the window, the window holds the keyboard (an active
// grab), so keys the desktop would otherwise take, such as Alt+Tab and the
// Super key, come to the window and leave for the other computer. After a
// minute without the helper's input the window lets go, so that the
// desktop's screen locker can take the keyboard; the keys of the focused
// window still come to it, and the next input takes the keyboard again.
// The keys themselves arrive as X key codes through GLFW and are named by
// x11_key_code_name.
#pragma once

#include <memory>

struct GLFWwindow;

namespace tolvexan::desktop::ui::viewer {

class X11Keys {
 public:
  virtual ~X11Keys() = default;
  // Takes the keyboard while `on`, gives it back otherwise; cheap when unchanged.
  virtual void set_capture(bool on) = 0;
};

// Nothing when the window is not an X11 one.
std::unique_ptr<X11Keys> install_window_keys(GLFWwindow* window);

}  // namespace tolvexan::desktop::ui::viewer
