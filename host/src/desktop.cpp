/*
 * Keeps a thread on whichever desktop currently receives input, and holds the display awake.
 * follow_input_desktop opens the current input desktop and compares its name with the one in the
 * handle. It then either closes the new desktop again or moves the thread there and closes the old
 * one.
 */
#include "host/desktop.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {

namespace {
constexpr const char* kDesktopLog = "tolvexan_host::desktop";
}

DesktopHandle::DesktopHandle(std::shared_ptr<os::InputDesktops> desktops) : desktops_(std::move(desktops)) {}

DesktopHandle::~DesktopHandle() {
  // name_ is set only by a successful move, so it tells whether desktop_ is open.
  if (name_) desktops_->close_desktop(desktop_);
}

bool follow_input_desktop(DesktopHandle& d) {
  auto opened = d.desktops_->open_input_desktop();
  if (!opened) {
    bool denied = opened.error().is("access_denied");
    if (denied && !d.out_of_reach_) {
      TVX_INFO(kDesktopLog, "the input desktop (the lock screen, a UAC prompt) is out of reach: input waits for it to go");
    }
    // Any other error clears the mark, so a later denial is logged afresh.
    d.out_of_reach_ = denied;
    return false;
  }
  os::DesktopId fresh = *opened;
  if (d.out_of_reach_) {
    d.out_of_reach_ = false;
    TVX_INFO(kDesktopLog, "the input desktop is in reach again");
  }
  std::string name = d.desktops_->desktop_name(fresh);
  // An unchanged desktop is closed again at once, so repeated calls pile up no open ones.
  if (d.name_ && *d.name_ == name) {
    d.desktops_->close_desktop(fresh);
    return false;
  }
  auto moved = d.desktops_->set_thread_desktop(fresh);
  if (!moved) {
    TVX_DEBUG(kDesktopLog, "can't move to the input desktop: {} desktop={}", moved.error().to_string(), name);
    d.desktops_->close_desktop(fresh);
    return false;
  }
  // The old desktop is closed only after the thread has left it.
  if (d.name_) d.desktops_->close_desktop(d.desktop_);
  d.desktop_ = fresh;
  d.name_ = name;
  TVX_DEBUG(kDesktopLog, "moved to the input desktop desktop={}", name);
  return true;
}

void nudge_display_awake() {
  auto r = os::nudge_pointer();
  if (!r) TVX_DEBUG(kDesktopLog, "waking the display: {}", r.error().to_string());
}

bool is_local_system() {
  const char* v = std::getenv("TOLVEXAN_RUN_AS");
  return v != nullptr && std::strcmp(v, "LocalSystem") == 0;
}

void run_keep_awake_thread(base::Receiver<base::Unit> keep_awake) {
  auto hold = os::ScreenSaverSuspend::begin();
  if (!hold) TVX_DEBUG("tolvexan_host::capture", "keeping the display on: {}", hold.error().to_string());
  // hold has to outlive this wait, as its destruction ends the suspension.
  keep_awake.recv_blocking();
}

}  // namespace tolvexan::host
