/*
 * Runs one virtual monitor action directly, then prints the resulting state and the time taken, so
 * the effect can be seen from a console.
 */
#include "desktop/cli/virtual_monitor_command.hpp"

#include <chrono>
#include <cstdio>

#include "desktop/system/computer_folders.hpp"
#include "host/virtual_monitor.hpp"
#include "host/virtual_monitor_install.hpp"

namespace tolvexan::desktop {

// An action that matches none of the words changes nothing and just prints the state line. A
// failed on, remove or install returns its error before that line.
Result<void> run_virtual_monitor_command(const std::string& action, const std::optional<std::filesystem::path>& dir) {
  // The folder matters to remove and install alone; without one, the computer-wide folder is used.
  const std::filesystem::path folder = dir ? *dir : system::virtual_display_dir();
  // A steady clock, so setting the system time meanwhile cannot distort the figure.
  const auto start = std::chrono::steady_clock::now();
  if (action == "on") {
    TVX_CHECK(host::turn_virtual_monitor_on());
  } else if (action == "off") {
    host::turn_virtual_monitor_off();
  } else if (action == "remove") {
    TVX_CHECK(host::remove_virtual_monitor(folder));
  } else if (action == "install") {
    TVX_TRY(auto outcome, host::install_virtual_monitor(folder));
    std::printf("%s\n", host::install_outcome_name(outcome));
  } else if (action == "prepare") {
    // The service's own decision, from the computer's remote.json; a folder
    // given here is not used.
    system::prepare_virtual_monitor();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("state: %s, supported: %s (%lld ms)\n", host::virtual_monitor_state().debug_name().c_str(),
              host::windows_build_number() ? "true" : "false", static_cast<long long>(ms.count()));
  std::fflush(stdout);
  return {};
}

}  // namespace tolvexan::desktop
