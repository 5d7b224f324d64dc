// Installing and removing the virtual display driver package as the
// program's own root device (left off after install).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tolvexan::host {

enum class InstallOutcome : std::uint8_t { Already = 0, Now = 1, Foreign = 2 };
const char* install_outcome_name(InstallOutcome outcome);

// The driver's settings key under HKEY_LOCAL_MACHINE and its value naming
// the folder of "vdd_settings.xml".
inline constexpr const char* kVddMakerKey = "SOFTWARE\\KelVDD";
inline constexpr const char* kVddSettingsKey = "SOFTWARE\\KelVDD\\VirtualDisplayDriver";
inline constexpr const char* kVddPathValue = "VDDPATH";

// The 28 lines of "vdd_settings.xml".
std::string vdd_settings_text();

Result<InstallOutcome> install_virtual_monitor(const std::filesystem::path& folder);
Result<void> remove_virtual_monitor(const std::filesystem::path& folder);

}  // namespace tolvexan::host
