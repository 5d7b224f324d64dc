/*
 * Binds the workers' replaceable steps to the real install, login-task and service functions; a
 * SystemSteps built without standard() holds only empty functions, which throw when called.
 */
#include "desktop/ui/main/system_steps.hpp"

#include "desktop/install/install.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/ui/main/workers.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace fs = std::filesystem;

SystemSteps SystemSteps::standard() {
  SystemSteps steps;
  steps.install_login_task = [] { return desktop::install_login_task({}); };
  steps.set_service = [](bool on) { return on ? remote_service_on() : remote_service_off(); };
  steps.set_virtual_monitor = [](bool allow) { return set_virtual_monitor_mode(allow); };
  steps.remove_login_task = []() -> Result<void> {
    // The value is dropped because the step reports success or failure only; TVX_TRY passes an
    // error on to the caller.
    TVX_TRY(auto existed, desktop::remove_login_task());
    (void)existed;
    return {};
  };
  steps.install_for_user = [] { return desktop::install_for_user(); };
  steps.start_program = [](const fs::path& program) -> Result<void> {
    TVX_TRY(auto pid, main_window::start_program(program, {}, true));
    (void)pid;
    return {};
  };
  return steps;
}

}  // namespace tolvexan::desktop::ui::main_window
