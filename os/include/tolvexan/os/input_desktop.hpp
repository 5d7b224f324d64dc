// The input desktop: the desktop that receives the keyboard and the pointer
// (the normal one, or a lock screen or elevation prompt shown on another).
// X11 has one desktop; the scripted kind lets tests change it and refuse it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

// An open desktop handle; 0 is none.
using DesktopId = std::uint64_t;

class InputDesktops {
 public:
  virtual ~InputDesktops() = default;
  // Opens the current input desktop. A refusal is an error of kind "access_denied".
  virtual Result<DesktopId> open_input_desktop() = 0;
  // The desktop's name; empty when it can't be read.
  virtual std::string desktop_name(DesktopId desktop) = 0;
  // Attaches the calling thread to the desktop.
  virtual Result<void> set_thread_desktop(DesktopId desktop) = 0;
  virtual void close_desktop(DesktopId desktop) = 0;
};

// The system's input desktops (on X11 the display's single desktop "Default").
std::shared_ptr<InputDesktops> system_input_desktops();

// Desktops whose name, refusals and move failures a test sets; it counts the
// handles it has open.
class ScriptedInputDesktops final : public InputDesktops {
 public:
  void set_input_desktop(std::string name);
  void set_denied(bool denied);
  void set_move_fails(bool fails);
  int open_handles() const;

  Result<DesktopId> open_input_desktop() override;
  std::string desktop_name(DesktopId desktop) override;
  Result<void> set_thread_desktop(DesktopId desktop) override;
  void close_desktop(DesktopId desktop) override;

 private:
  mutable std::mutex mutex_;
  std::string current_ = "Default";
  bool denied_ = false;
  bool move_fails_ = false;
  DesktopId next_ = 1;
  std::vector<std::pair<DesktopId, std::string>> open_;
};

}  // namespace tolvexan::os
