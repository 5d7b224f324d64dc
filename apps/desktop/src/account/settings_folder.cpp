/*
 * Decides which folder holds the program's settings and how it is created, and reads files from
 * it. A process-wide flag, set once at start, outranks the environment variable, which outranks
 * the user's application data. The flag must be set before the first lookup, or earlier calls
 * would have used another folder.
 */
#include "desktop/account/settings_folder.hpp"

#include <atomic>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "tolvexan/os/folders.hpp"

namespace tolvexan::desktop {

namespace {
std::atomic<bool> system_mode{false};
}  // namespace

void enter_system_mode() { system_mode.store(true); }
bool in_system_mode() { return system_mode.load(); }

std::filesystem::path program_data_dir() { return os::program_data_dir() / "tolvexan"; }

Result<std::filesystem::path> config_dir() {
  if (in_system_mode()) return program_data_dir();
  const char* own = std::getenv("TOLVEXAN_CONFIG_DIR");
  // A variable that is set but empty counts as unset.
  if (own != nullptr && *own != '\0') return std::filesystem::path(own);
  auto app_data = os::app_data_dir();
  if (!app_data) return Error("APPDATA is not set");
  return *app_data / "tolvexan";
}

Result<void> make_settings_folder(const std::filesystem::path& folder) {
  const char* own = std::getenv("TOLVEXAN_CONFIG_DIR");
  const bool named = own != nullptr && *own != '\0';
  // Repeats the choice of config_dir, so the two conditions must change together.
  if (in_system_mode() || named) return base::make_folders(folder, base::FileAccess::owner_only);
  return base::make_own_folder(folder);
}

Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
  return base::read_small_file(path);
}

}  // namespace tolvexan::desktop
