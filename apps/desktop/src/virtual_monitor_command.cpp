/*
 * Runs one action on the virtual monitor through the host functions, then prints the monitor's
 * state and the time taken. The folder comes from the caller or else from the environment, and
 * only install and remove use it. An action that fails returns its error before the state line is
 * printed.
 */
#include "desktop/virtual_monitor_command.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/virtual_monitor.hpp"
#include "host/virtual_monitor_install.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::desktop {

namespace {

// The driver's files: "virtual-display" in the service's program folder,
// "tolvexan" in the 64-bit program files folder (its variables, else the
// emulation root's "Program Files").
std::filesystem::path virtual_monitor_files_folder() {
  // ProgramW6432 comes first because ProgramFiles names the x86 folder in a 32-bit process. An
  // empty variable counts as unset; otherwise the path would become relative to the current
  // folder.
  for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::filesystem::path(v) / "tolvexan" / "virtual-display";
  }
  return os::system_root() / "Program Files" / "tolvexan" / "virtual-display";
}

}  // namespace

Result<void> run_virtual_monitor_command(const std::string& action, const std::optional<std::filesystem::path>& dir) {
  const std::filesystem::path folder = dir ? *dir : virtual_monitor_files_folder();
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
    return Error("the service's own virtual monitor decision is not built yet");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("state: %s, supported: %s (%lld ms)\n", host::virtual_monitor_state().debug_name().c_str(),
              host::windows_build_number() ? "true" : "false", static_cast<long long>(ms.count()));
  // Output to a pipe is buffered, so the flush hands the lines over before the caller goes on.
  std::fflush(stdout);
  return {};
}

}  // namespace tolvexan::desktop
