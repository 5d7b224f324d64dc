// The `remote` command: turning remote access for this computer on and off,
// choosing its PIN, renaming it, and running it in a terminal.
#pragma once

#include <string>

#include "base/error.hpp"
#include "desktop/cli/cli.hpp"

namespace tolvexan::desktop {

Result<void> run_remote_command(const std::string& server, const RemoteCommand& command);

}  // namespace tolvexan::desktop
