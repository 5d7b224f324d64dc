// The emulated elevation prompt: a step that needs administrator rights runs
// as a separate process of the program with one subcommand and one folder,
// once the prompt is answered yes. The answer is a policy under the system
// root (TOLVEXAN_SYSTEM_ROOT; a temporary folder in tests):
//   elevation/policy   "allow" or "refuse" (missing: refuse)
// and every prompt is recorded, one line each, in elevation/asked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::os {

inline constexpr std::string_view kElevationCancelled = "The operation was canceled by the user.";

// Runs `program subcommand dir` elevated and waits for it to end. Refused:
// the cancellation error (kind "cancelled", code 1223) at once, nothing
// started. A step that ends with an exit code other than 0 is an error too.
Result<void> run_elevated_process(const std::filesystem::path& program, std::string_view subcommand,
                                  const std::filesystem::path& dir);

}  // namespace tolvexan::os
