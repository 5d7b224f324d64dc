// `virtual-monitor ACTION [--dir DIR]`: the service's virtual monitor by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::desktop {

Result<void> run_virtual_monitor_command(const std::string& action, const std::optional<std::filesystem::path>& dir);

}  // namespace tolvexan::desktop
