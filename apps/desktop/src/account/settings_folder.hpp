// The settings folder, where remote.json and account.json live. It is worked
// out anew at every call and not created here (the atomic writer creates it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::desktop {

// In system mode the computer's folder (program_data_dir); else
// TOLVEXAN_CONFIG_DIR itself when set; else the folder "tolvexan" in the
// user's application data (APPDATA, or the XDG configuration folder where
// APPDATA is unset); else the error "APPDATA is not set".
Result<std::filesystem::path> config_dir();

// Makes the settings folder `folder` (config_dir's) for a write, as
// make_folders(owner_only) does; the program's own folder in the user's
// application data, when an older build left it open to others, is
// narrowed to its user's alone, as the data folder is. One that
// TOLVEXAN_CONFIG_DIR names, or the computer's, keeps its mode.
Result<void> make_settings_folder(const std::filesystem::path& folder);

// The computer's settings folder: "tolvexan" in the ProgramData folder. It
// also holds the service's log.
std::filesystem::path program_data_dir();

// Switches the process to system mode (the service's child: `remote run
// --system`) for good. Called once, before anything reads a setting.
void enter_system_mode();
bool in_system_mode();

// The whole file, which must be a regular one (links to one are followed)
// of at most 1 MiB: a FIFO or device in its place fails at once ("not a
// regular file"), a longer file without being read ("larger than 1 MiB").
// Nothing when it does not exist; else the error text alone (callers add the
// path where their texts want it). Every settings and state file of the
// program is read through it.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path);

}  // namespace tolvexan::desktop
