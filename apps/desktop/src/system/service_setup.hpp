// Setting the service up and taking it away: the two elevated commands
// `system-install` SETTINGS and `system-uninstall`, the user-side request
// that hands the settings over, and the service's state queries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop::system {

inline constexpr std::string_view kServiceRuleName = "tolvexan (service)";

bool service_installed();
bool service_running();
// Stops the service when it runs and waits until it has stopped. The wait
// follows a service that is still ending (a slow exit on a busy machine): it
// goes on while the service reports a new state or check point or its
// process takes processor time, and fails once `quiet` passes with none of
// these, or `limit` in all: a stop that never came is an error, not a start
// refused later because the old service still runs.
Result<void> stop_service_and_wait(std::chrono::milliseconds quiet = std::chrono::seconds(15),
                                   std::chrono::milliseconds limit = std::chrono::minutes(3));
// The inbound allow rules "tolvexan (service)" for both program twins in
// `dir`; adding first deletes, so a repeat leaves one rule per program.
Result<void> set_service_firewall_rules(bool add, const std::filesystem::path& dir);

// Makes `dir` and the folders above it that are missing, each owned by
// this user with mode `mode` whatever the umask, and checks the whole chain:
// the folder and each one above it must be this user's or root's, and
// writable by no one else unless it is a sticky folder (as /tmp is) above
// the ones made here. A link above the folder is followed only when it is
// this user's or root's, and the folders it leads through are checked in
// turn; the folder itself must be no link. An existing folder of this user
// that others can write is closed to them; any other failed check refuses,
// naming the folder or link. The path is walked as the system resolves it: a
// ".." leaves the folder reached so far, after the links before it, and a
// path that can't be walked is refused with the reason. Answers the folder
// the walk reached, a path of checked folders alone (no link, no ".."): what
// is put there afterwards goes by it, never by `dir`. The service runs the
// program in such a folder as root, so no one else may be able to change or
// swap what is in it.
Result<std::filesystem::path> prepare_service_folder(const std::filesystem::path& dir, mode_t mode = 0755);
// The same walk and checks, making and changing nothing: the folder the
// walk reaches, or none when a folder on the way is missing.
Result<std::optional<std::filesystem::path>> find_service_folder(const std::filesystem::path& dir);

// The elevated steps.
Result<void> system_install(const std::filesystem::path& settings);
Result<void> system_uninstall();

// The settings hand-off between the user's program and the elevated step:
// a file created exclusively (never through a link) in a folder of the
// user's own that no one else can write, made afresh under an unpredictable
// name in the temporary folder, readable by the user alone.
Result<std::filesystem::path> write_settings_handoff(const proto::remote::Saved& saved);
// Deletes a hand-off file and its folder; what is gone already is no error.
void remove_settings_handoff(const std::filesystem::path& path);
// The elevated side's read of its SETTINGS file: it must be a plain file
// (no link) with one name, owned by the owner of its folder, which no one
// else can write, and readable by that owner alone. A hand-off file (in
// the hand-off folder) is deleted once read.
Result<std::string> take_settings_handoff(const std::filesystem::path& path);

// Hand the settings to the service through the elevated `system-install`
// step (waiting for the prompt and the step without a time limit, then up to
// 10 s for the service to run): true when the service is installed
// afterwards, judged by its state and not by the step's exit code. A refused
// prompt is false, logged; an error only when the hand-off file cannot be
// written.
Result<bool> request_system_install(const proto::remote::Saved& saved);
// The elevated `system-uninstall` step, when a service is installed: true
// when none is installed afterwards.
Result<bool> request_system_uninstall();

}  // namespace tolvexan::desktop::system
