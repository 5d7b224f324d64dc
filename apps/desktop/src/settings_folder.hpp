// The settings folder, where remote.json and account.json live. It is worked
// out anew at every call and not created here (the atomic writer creates it).
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tolvexan::desktop {

// TOLVEXAN_CONFIG_DIR itself when set; else the folder "tolvexan" in the
// user's application data (APPDATA, or the XDG configuration folder where
// APPDATA is unset); else the error "APPDATA is not set".
Result<std::filesystem::path> config_dir();

}  // namespace tolvexan::desktop
