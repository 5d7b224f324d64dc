// The blocking steps of the main window's workers that reach beyond the
// settings folder: starting remote access at login, moving it into the
// service and out, the service's virtual-monitor choice, the per-user
// install and the start of the installed copy. Each may start another
// process (the login task's remote access, an elevated step, the installed
// window), so the workers take them as a set that tests replace.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "desktop/install/login_item.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop::ui::main_window {

struct SystemSteps {
  // Registers the login task, starts it and waits for its "Online:".
  std::function<Result<LoginTaskStart>()> install_login_task;
  // Into the service (true) or out of it; false when the administrator
  // step was refused.
  std::function<Result<bool>(bool on)> set_service;
  // Whether the service may add a virtual monitor; false when the
  // administrator step was refused.
  std::function<Result<bool>(bool allow)> set_virtual_monitor;
  // Ends remote access started at login and deletes the task.
  std::function<Result<void>()> remove_login_task;
  // The install for this user; the installed window program.
  std::function<Result<std::filesystem::path>()> install_for_user;
  // Starts `program` on its own, without arguments.
  std::function<Result<void>(const std::filesystem::path& program)> start_program;

  static SystemSteps standard();
};

}  // namespace tolvexan::desktop::ui::main_window
