// Following the input desktop, waking the display, the keep-awake thread and
// the LocalSystem test that picks the capture backend.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "tolvexan/os/input_desktop.hpp"

namespace tolvexan::host {

// The desktop a thread was moved to; each following thread keeps its own.
class DesktopHandle {
 public:
  explicit DesktopHandle(std::shared_ptr<os::InputDesktops> desktops = os::system_input_desktops());
  ~DesktopHandle();
  DesktopHandle(const DesktopHandle&) = delete;
  DesktopHandle& operator=(const DesktopHandle&) = delete;

  const std::optional<std::string>& name() const { return name_; }
  bool out_of_reach() const { return out_of_reach_; }

 private:
  friend bool follow_input_desktop(DesktopHandle& desktop);
  std::shared_ptr<os::InputDesktops> desktops_;
  os::DesktopId desktop_ = 0;
  std::optional<std::string> name_;
  bool out_of_reach_ = false;
};

// Moves the calling thread to the current input desktop when it changed;
// true when this call moved it (also the first time).
bool follow_input_desktop(DesktopHandle& desktop);

// Moves the pointer one pixel and back to wake a dark display; failures are
// only logged.
void nudge_display_awake();

// The process runs as the system account: the service manager starts its
// service with TOLVEXAN_RUN_AS=LocalSystem.
bool is_local_system();

// Body of the thread "awake": holds the screen saver and display power
// management off until every sender of the channel is gone (or a message).
void run_keep_awake_thread(base::Receiver<base::Unit> keep_awake);

}  // namespace tolvexan::host
