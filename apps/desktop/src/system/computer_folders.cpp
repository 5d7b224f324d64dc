/*
 * Works out the computer-wide folders, keeps a pause across restarts within one boot, and brings
 * the virtual monitor into line with the settings. The pause marker holds the boot time as decimal
 * text: set_paused_marker writes it, and paused_marker_valid compares it with the present boot and
 * deletes it when it is stale. prepare_virtual_monitor reads remote.json from the computer's data
 * folder and installs or removes the driver, whose files have their own folder under the program
 * folder.
 */
#include "desktop/system/computer_folders.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "host/virtual_monitor.hpp"
#include "host/virtual_monitor_install.hpp"
#include "proto/settings.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::desktop::system {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImpTarget = "tolvexan::system::imp";
constexpr std::uint64_t kSameBootSlack = 120;

// An empty variable counts as unset; otherwise the result would be a relative path.
const char* folder_variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

fs::path program_files_dir() {
  // ProgramW6432 comes first because in a 32-bit process on 64-bit Windows ProgramFiles names the
  // x86 folder.
  if (const char* v = folder_variable("ProgramW6432")) return fs::path(v) / "tolvexan";
  if (const char* v = folder_variable("ProgramFiles")) return fs::path(v) / "tolvexan";
  return os::system_root() / "Program Files" / "tolvexan";
}

fs::path virtual_display_dir() { return program_files_dir() / "virtual-display"; }

fs::path paused_marker_path() { return program_data_dir() / "paused"; }

std::optional<std::uint64_t> boot_time_secs() {
  timespec wall{}, up{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return std::nullopt;
  const auto wall_ms = static_cast<std::uint64_t>(wall.tv_sec) * 1000 + static_cast<std::uint64_t>(wall.tv_nsec) / 1000000;
  const auto up_ms = static_cast<std::uint64_t>(up.tv_sec) * 1000 + static_cast<std::uint64_t>(up.tv_nsec) / 1000000;
  if (up_ms > wall_ms) return 0;
  // Subtracted in milliseconds and cut to seconds once: a clock at 1000.2 s and an uptime of 10.9
  // s give 989, where cutting each first would give 990. The check above keeps the unsigned
  // difference from wrapping.
  return (wall_ms - up_ms) / 1000;
}

Result<void> set_paused_marker(bool paused) {
  const fs::path path = paused_marker_path();
  if (!paused) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Error::from_error_code(ec);
    return {};
  }
  auto boot = boot_time_secs();
  if (!boot) return Error("the boot time cannot be read");
  return base::write_file_atomically(path, std::to_string(*boot));
}

bool paused_marker_valid(std::optional<std::uint64_t> boot) {
  const fs::path path = paused_marker_path();
  auto text = read_settings_file(path);
  if (!text.ok() || !*text) return false;
  std::string_view digits = base::text::trim_ascii(**text);
  // from_chars takes no plus sign, so one is removed first: "+17" reads as 17, while "17x" stops
  // short of the end and is deleted as damaged.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t stored = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stored);
  std::error_code ignored;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    fs::remove(path, ignored);
    return false;
  }
  if (!boot) boot = boot_time_secs();
  // A clock that cannot be read fails closed: the pause stays in force
  // rather than letting viewers in on a guess.
  if (!boot) {
    TVX_WARN(kImpTarget, "pause marker: the boot time cannot be read; staying paused");
    return true;
  }
  // Two minutes either way allow for clock adjustments within one boot; a
  // marker further off, later or earlier, is from another boot (or was
  // written while the clock ran wrong) and no longer holds.
  const std::uint64_t apart = stored > *boot ? stored - *boot : *boot - stored;
  if (apart > kSameBootSlack) {
    fs::remove(path, ignored);
    return false;
  }
  return true;
}

void prepare_virtual_monitor() {
  // Missing, unreadable or malformed settings leave this true; only a parsed no_virtual_monitor
  // clears it.
  bool wanted = true;
  if (auto text = read_settings_file(program_data_dir() / "remote.json"); text.ok() && *text) {
    if (auto saved = proto::remote::Saved::from_json(**text); saved.ok() && saved->no_virtual_monitor) wanted = false;
  }
  const bool supported = host::windows_build_number();
  const fs::path folder = virtual_display_dir();
  if (supported && wanted) {
    auto installed = host::install_virtual_monitor(folder);
    if (!installed.ok()) {
      TVX_WARN(kImpTarget, "virtual monitor: can't install it: {}", installed.error().to_string());
      return;
    }
    if (*installed == host::InstallOutcome::Foreign) {
      TVX_INFO(kImpTarget, "virtual monitor: another install of its driver is here; tolvexan leaves it alone");
      return;
    }
    host::turn_virtual_monitor_off();
    return;
  }
  if (!supported) TVX_INFO(kImpTarget, "virtual monitor: none on this Windows (it needs Windows 11)");
  if (auto removed = host::remove_virtual_monitor(folder); !removed.ok()) {
    TVX_WARN(kImpTarget, "virtual monitor: can't remove it: {}", removed.error().to_string());
    return;
  }
  std::error_code ec;
  // The files go only after the driver was removed; the return above keeps them when that failed.
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) TVX_WARN(kImpTarget, "virtual monitor: can't remove its files: {}", ec.message());
  }
}

}  // namespace tolvexan::desktop::system
