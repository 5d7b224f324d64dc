// system/: remote access as a service for the whole computer. The service
// and its dispatcher (service) with the supervisor of its host process
// (supervisor), setting it up and taking it away (service_setup), the
// computer-wide folders and the pause marker (computer_folders), remote
// access as the service's child (system_runner), and the status pipe
// between it and the signed-in users' programs (status_pipe).
//
// The computer-wide folders of remote access as a service, the pause marker
// that keeps a pause from the icon alive while the service restarts its host
// within one boot, and the virtual monitor's preparation at each service start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace tolvexan::desktop::system {

// "tolvexan" in ProgramW6432, else ProgramFiles, else "C:\Program Files"
// (under the system root's emulated drive). Not created here.
std::filesystem::path program_files_dir();
// "virtual-display" in program_files_dir().
std::filesystem::path virtual_display_dir();
// The pause marker: "paused" in the computer settings folder.
std::filesystem::path paused_marker_path();

// The boot time in whole seconds since 1970: the wall clock minus the time
// since the system started (CLOCK_BOOTTIME, which counts suspended time as
// the system's tick count does); 0 when the uptime exceeds the clock. None
// when either clock cannot be read.
std::optional<std::uint64_t> boot_time_secs();

// Writes (true) or deletes (false) the marker; a missing marker is deleted
// successfully.
Result<void> set_paused_marker(bool paused);
// True when the marker holds this boot's time (120 s either way allowed); a
// damaged or stale marker is deleted. `boot` overrides the computed boot
// time, for tests.
bool paused_marker_valid(std::optional<std::uint64_t> boot = std::nullopt);

// Installs or removes the virtual display driver as the computer's
// remote.json and this system want it; logs, never fails.
void prepare_virtual_monitor();

}  // namespace tolvexan::desktop::system
