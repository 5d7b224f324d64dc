#include "tolvexan/os/input_desktop.hpp"

#include <algorithm>

namespace tolvexan::os {

namespace {

// An X display shows one desktop to whoever may connect to it.
class X11InputDesktops final : public InputDesktops {
 public:
  Result<DesktopId> open_input_desktop() override { return DesktopId{1}; }
  std::string desktop_name(DesktopId) override { return "Default"; }
  Result<void> set_thread_desktop(DesktopId) override { return {}; }
  void close_desktop(DesktopId) override {}
};

}  // namespace

std::shared_ptr<InputDesktops> system_input_desktops() {
  static auto desktops = std::make_shared<X11InputDesktops>();
  return desktops;
}

void ScriptedInputDesktops::set_input_desktop(std::string name) {
  std::lock_guard lock(mutex_);
  current_ = std::move(name);
}

void ScriptedInputDesktops::set_denied(bool denied) {
  std::lock_guard lock(mutex_);
  denied_ = denied;
}

void ScriptedInputDesktops::set_move_fails(bool fails) {
  std::lock_guard lock(mutex_);
  move_fails_ = fails;
}

int ScriptedInputDesktops::open_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

Result<DesktopId> ScriptedInputDesktops::open_input_desktop() {
  std::lock_guard lock(mutex_);
  if (denied_) return Error("Access is denied.", "access_denied");
  DesktopId id = next_++;
  open_.emplace_back(id, current_);
  return id;
}

std::string ScriptedInputDesktops::desktop_name(DesktopId desktop) {
  std::lock_guard lock(mutex_);
  for (auto& [id, name] : open_) {
    if (id == desktop) return name;
  }
  return {};
}

Result<void> ScriptedInputDesktops::set_thread_desktop(DesktopId) {
  std::lock_guard lock(mutex_);
  if (move_fails_) return Error("The requested resource is in use.");
  return {};
}

void ScriptedInputDesktops::close_desktop(DesktopId desktop) {
  std::lock_guard lock(mutex_);
  open_.erase(std::remove_if(open_.begin(), open_.end(), [&](auto& e) { return e.first == desktop; }), open_.end());
}

}  // namespace tolvexan::os
