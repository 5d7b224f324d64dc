// Whether the screen that a share shows is still there. On X11 the screen
// lives as long as its X server: once the connection to it is lost (the
// person logged out, or the display server ended), the screen is gone for
// good, and a share of it can only end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "host/capture/screen_capture.hpp"

namespace tolvexan::host {

class ScreenPresence {
 public:
  // Follows the X display of a screen capture (empty: $DISPLAY) on a thread
  // of its own. Nothing for the test pattern, which has no screen, or when
  // the display cannot be opened (a capture of it fails by itself then).
  static std::shared_ptr<ScreenPresence> follow(const CaptureSource& source, const std::string& display = {});
  // One whose end the caller tells (tests).
  ScreenPresence();
  ~ScreenPresence();
  ScreenPresence(const ScreenPresence&) = delete;
  ScreenPresence& operator=(const ScreenPresence&) = delete;

  // Why the screen is gone, once it is; set once and never cleared.
  base::WatchReceiver<std::optional<std::string>> gone() const { return gone_.subscribe(); }
  void report_gone(std::string why);

 private:
  struct Follower;
  base::WatchSender<std::optional<std::string>> gone_ = base::watch<std::optional<std::string>>(std::nullopt).first;
  std::unique_ptr<Follower> follower_;
};

// Completes with the reason once the screen is gone; never when there is no
// presence to follow (or it was dropped before).
base::Task<std::string> screen_gone(std::shared_ptr<ScreenPresence> presence);

}  // namespace tolvexan::host
