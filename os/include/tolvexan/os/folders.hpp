// The Windows folders that the program reads from the environment, with the
// places they stand for on this system where the variable is unset.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvexan::os {

// %APPDATA% (the user's roaming application data). Unset or empty, it is the
// XDG configuration folder: $XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config. Nothing when none of these gives a folder.
std::optional<std::filesystem::path> app_data_dir();

// The XDG data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Desktop launchers live in its "applications".
std::optional<std::filesystem::path> data_home_dir();

// %LOCALAPPDATA% (the user's local application data). Unset or empty, it is
// the XDG data folder.
std::optional<std::filesystem::path> local_app_data_dir();

// %ProgramData% (the computer's application data). Unset or empty, it is the
// folder "ProgramData" under the system root (TOLVEXAN_SYSTEM_ROOT, or
// /var/lib/tolvexan/system when unset).
std::filesystem::path program_data_dir();

}  // namespace tolvexan::os
