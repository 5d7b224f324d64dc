// The X11 screen as the capture needs it: monitors from XRandR, pictures of a
// monitor rectangle through MIT-SHM (or XGetImage where shared memory is not
// to be had), damage waits, the pointer from XFixes, the screen saver held off
// while a share runs, and a one-pixel pointer nudge that wakes the display.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/os/screen_rect.hpp"

namespace tolvexan::os {

// Xlib connections opened elsewhere in the process (a window toolkit's) are
// no longer ended with the process when their server goes, where they say
// what to do instead. Called before the toolkit starts.
void survive_x11_server_losses();
// True once the X server has closed its end of the connection on the socket
// `fd` (a display's connection number), whether or not Xlib has noticed:
// it went away. Only the socket is asked; nothing is read from it.
bool x11_server_hung_up(int fd);

// One XRandR monitor in the server's order.
struct ScreenMonitor {
  std::string name;  // the monitor's name ("screen", "DP-1", a --setmonitor name)
  // The monitor's name atom: stable while the server runs, whatever the order.
  std::uint32_t id = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;   // left + width
  std::int32_t bottom = 0;  // top + height
  bool primary = false;
};

// The monitors of `display` (empty: $DISPLAY). An unreachable server is an error.
Result<std::vector<ScreenMonitor>> list_screen_monitors(const std::string& display = {});

// True when at least one XRandR output is connected and driven by a CRTC (the
// counterpart of an output attached to the desktop), or when the virtual
// monitor is listed. A server without XRandR answers true.
Result<bool> screen_outputs_attached(const std::string& display = {});

// The virtual monitor as X11 has it: a RandR 1.5 monitor of this name over
// the whole screen, which XRandR lists like a plugged-in one. It stays with
// the server (it is not tied to the connection that added it).
inline constexpr const char* kVirtualMonitorName = "TOLVEXAN-VIRTUAL";
// Adds it (again, when it is listed already); an error when the server has
// no RandR 1.5 monitors.
Result<void> add_virtual_screen_monitor(const std::string& display = {});
// Takes it off the list; nothing to do when it is not there.
Result<void> remove_virtual_screen_monitor(const std::string& display = {});

enum class GrabMethod { shared_memory, get_image };

struct GrabberOptions {
  std::string display;             // empty: $DISPLAY
  bool use_shared_memory = true;   // false: XGetImage even where MIT-SHM exists
  // Gathers the screen's layout changes (see ScreenLayoutWatcher) for
  // take_layout_change; left off where nothing would take them.
  bool layout_events = false;
};

// The pointer as XFixes reports it.
struct CursorImage {
  std::int32_t x = 0;  // position of the hot spot, root coordinates
  std::int32_t y = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t serial = 0;         // changes with the shape
  std::vector<std::uint8_t> bgra;   // width x height pixels, straight (not premultiplied) alpha
};

// Captures one rectangle of the root window. Owned and used by one thread.
class ScreenGrabber {
 public:
  static Result<ScreenGrabber> open(ScreenRect rect, const GrabberOptions& options = {});
  ScreenGrabber(ScreenGrabber&&) noexcept;
  ScreenGrabber& operator=(ScreenGrabber&&) noexcept;
  ~ScreenGrabber();

  GrabMethod method() const;
  ScreenRect rect() const;

  // Waits at most `timeout` for drawing inside the rectangle. True when it
  // changed since the previous call (the first call answers true at once).
  Result<bool> wait_for_change(std::chrono::milliseconds timeout);
  // The rectangle as tightly packed B, G, R, A rows (A = 255); `out` is resized.
  // The same as refresh() and then copy_picture() of the whole rectangle.
  Result<void> grab(std::vector<std::uint8_t>& out);
  // Reads the rectangle's picture from the server into the grabber's own
  // image, where it stays until the next read: a capture that draws the
  // pointer into each frame copies it from there again while the screen
  // itself is still.
  Result<void> refresh();
  // The top-left `width` x `height` of the picture the last refresh read, as
  // tightly packed B, G, R, A rows (A = 255), into `out` (width x height x 4
  // bytes). An error before the first refresh, after one that failed, or
  // for a size larger than the rectangle.
  Result<void> copy_picture(std::uint8_t* out, std::uint32_t width, std::uint32_t height) const;
  // The pointer's shape and position; its pixels only when the serial differs
  // from `known_serial` (else `bgra` is empty).
  Result<CursorImage> cursor(std::uint64_t known_serial = 0);
  // True once after the screen's layout changed (with layout_events): the
  // rectangle may have moved, grown or shrunk, or left the screen. A change
  // also ends wait_for_change at once, answering true.
  bool take_layout_change();

 private:
  struct Impl;
  explicit ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What changed on a monitor since the watcher last looked.
struct ScreenChange {
  bool picture = false;  // something was drawn inside the rectangle
  bool pointer = false;  // the pointer moved on or near it, or took another shape
  bool layout = false;   // the screen's layout changed (see ScreenLayoutWatcher)
};

// Watches one rectangle of the root window for what a capture must show:
// drawing (XDamage), the pointer's shape (XFixes cursor events) and its
// position, looked at once per tick (X servers report no damage when only
// the pointer moves). Owned and used by one thread.
class ScreenWatcher {
 public:
  static Result<ScreenWatcher> open(ScreenRect rect, const std::string& display = {});
  ScreenWatcher(ScreenWatcher&&) noexcept;
  ScreenWatcher& operator=(ScreenWatcher&&) noexcept;
  ~ScreenWatcher();

  ScreenRect rect() const;
  // Follows a monitor that moved or changed its size.
  void retarget(ScreenRect rect);
  // Waits at most `tick` for drawing in the rectangle or a new pointer
  // shape, then looks where the pointer is. An error means the server is gone.
  Result<ScreenChange> wait(std::chrono::milliseconds tick);

 private:
  struct Impl;
  explicit ScreenWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Follows the X server's changes of the screen's layout as it tells them:
// the screen's size (XRandR screen changes, as `xrandr -s` or a docked laptop
// make them), outputs switched on, off or moved, and monitors added or taken
// away. Nothing is asked of the server while it waits. Owned and used by one
// thread; `interrupt` may be called from any.
class ScreenLayoutWatcher {
 public:
  static Result<ScreenLayoutWatcher> open(const std::string& display = {});
  ScreenLayoutWatcher(ScreenLayoutWatcher&&) noexcept;
  ScreenLayoutWatcher& operator=(ScreenLayoutWatcher&&) noexcept;
  ~ScreenLayoutWatcher();

  // Waits at most `timeout` for a change; true when there was one. The
  // events of one change (a resize sends several) are taken together: the
  // answer comes once none followed for `settle`. False at the timeout or
  // once interrupted; an error when the server is gone.
  Result<bool> wait(std::chrono::milliseconds timeout,
                    std::chrono::milliseconds settle = std::chrono::milliseconds(50));
  // Ends the wait in progress, and every later one, with false.
  void interrupt();

 private:
  struct Impl;
  explicit ScreenLayoutWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Holds the screen saver and display power management off while it lives;
// the settings found are put back when the last holder of the display
// releases it (captures may overlap).
class ScreenSaverSuspend {
 public:
  static Result<ScreenSaverSuspend> begin(const std::string& display = {});
  ScreenSaverSuspend(ScreenSaverSuspend&&) noexcept;
  ScreenSaverSuspend& operator=(ScreenSaverSuspend&&) noexcept;
  ~ScreenSaverSuspend();

 private:
  struct Impl;
  explicit ScreenSaverSuspend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The screen saver's timeout in seconds as the server holds it now (0: off).
Result<int> screen_saver_timeout(const std::string& display = {});

// Moves the pointer one pixel right and back through XTest.
Result<void> nudge_pointer(const std::string& display = {});

}  // namespace tolvexan::os
