// What every run does before its command: the standard streams, the log
// file, the --env assignments and the process-wide logging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::desktop {

// A log file larger than this is started over; one of this size or smaller
// is appended to.
inline constexpr std::uintmax_t kLogFileLimit = 5 * 1024 * 1024;

// Points each closed standard stream at /dev/null, so that a program started
// without a console writes into nothing instead of into the next file it
// opens; and ignores SIGPIPE, so that a reader that went away costs a failed
// write, not the process.
void prepare_standard_streams();

// Creates the file's folders, opens it for appending (emptied first when it
// is larger than kLogFileLimit) and makes it standard output and standard
// error.
Result<void> open_log_file(const std::filesystem::path& path);
// Whether open_log_file has sent this run's output to a log file (a copy
// started at login, say), where no person reads it as it comes.
bool output_in_log_file();

// Each NAME=VALUE entry, split at its first "=", into the process
// environment, in order; an entry without "=" is skipped. Fails when the
// system refuses a name (an empty one, say).
Result<void> apply_env_assignments(const std::vector<std::string>& entries);

// The process-wide log filter (from TOLVEXAN_LOG, else "warn,tolvexan=info").
void init_logging();

}  // namespace tolvexan::desktop
