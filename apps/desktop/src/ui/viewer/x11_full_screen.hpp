// Full screen as the window manager keeps it. The window manager can put the
// viewer window into full screen and take it out again by itself (its own
// key or command), so the window asks it for the state rather than keeping
// one of its own: _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN exactly while
// the window is full screen. Requests go to the window manager as the
// desktop's conventions ask (a _NET_WM_STATE message to the root window);
// on a display without such a window manager the window covers the monitor
// as GLFW does it.
#pragma once

#include <optional>

struct GLFWwindow;

namespace tolvexan::desktop::ui::viewer {

class X11FullScreen {
 public:
  explicit X11FullScreen(GLFWwindow* window) : window_(window) {}

  // Whether the window is full screen now.
  bool on() const;
  // Asks for full screen on or off; the answer shows in on() once the window
  // manager has carried it out.
  void set(bool wanted);

 private:
  GLFWwindow* window_;
  // The window's place and size before GLFW's full screen covered the
  // monitor, for its end.
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
};

}  // namespace tolvexan::desktop::ui::viewer
