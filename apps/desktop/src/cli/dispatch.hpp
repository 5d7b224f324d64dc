// Carries out the one command of a run.
#pragma once

#include "base/error.hpp"
#include "desktop/cli/cli.hpp"

namespace tolvexan::desktop {

// Runs the command of `cli` (the main window when there is none). Some
// commands end the process themselves with their own exit code; otherwise
// the result is the run's result.
Result<void> run_command(Cli cli);

}  // namespace tolvexan::desktop
