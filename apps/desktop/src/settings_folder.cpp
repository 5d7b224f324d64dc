/*
 * Resolves the settings folder from the environment; the override replaces the whole path, while
 * the fallback gets its own subfolder of the application data.
 */
#include "desktop/settings_folder.hpp"

#include <cstdlib>

#include "tolvexan/os/folders.hpp"

namespace tolvexan::desktop {

Result<std::filesystem::path> config_dir() {
  const char* own = std::getenv("TOLVEXAN_CONFIG_DIR");
  if (own != nullptr && *own != '\0') return std::filesystem::path(own);
  auto app_data = os::app_data_dir();
  if (!app_data) return Error("APPDATA is not set");
  return *app_data / "tolvexan";
}

}  // namespace tolvexan::desktop
