// Where remote access runs: moving it into the service and out again, the
// virtual-monitor choice that the service acts on, and the fingerprint by
// which the program tells whether the service holds the current settings.
// Everything here blocks its thread (on the task scheduler, the elevated
// steps and the service).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// 64 lowercase hex digits: SHA-256 of server, device, token and pin_key
// joined by line feeds, with a last line "no-virtual-monitor" when that is
// set. The name, the owner and the terminal switch are not part of it.
std::string service_settings_fingerprint(const proto::remote::Saved& saved);

// Restarts the remote access that the login task runs (when there is a
// task) and waits up to 5 s for the new copy to write remote.pid: the step
// of `remote service on`, after which that copy only shows the service's
// state.
Result<void> restart_remote_task();

// `remote service on|off`: whether the step was applied (false: the
// administrator step was refused or did not take). Off starts the login
// task's copy again with `start_login_task`: a copy that ends as it starts
// is the error.
Result<bool> remote_service_on();
Result<bool> remote_service_off();

// The service step of `remote uninstall`: never fails; prints or logs why
// the service stays.
void remove_service_for_uninstall();

// `remote virtual-monitor auto|never`: the service gets the changed
// settings before remote.json does; whether the setting is in effect.
Result<bool> set_virtual_monitor_mode(bool automatic);

// Hands the current remote.json to the service when the service is
// installed and holds other settings; prints at most one line, logs its
// errors, never fails. Nothing with TOLVEXAN_CONFIG_DIR set or
// TOLVEXAN_NO_SERVICE=1.
void refresh_service_settings();

// The permissions a remote-access log says it lacks: the names after
// "missing permission: " on the first line that has it, split at ", ".
// None when no line has it.
std::optional<std::vector<std::string>> missing_permission_in_log(std::string_view log);

}  // namespace tolvexan::desktop
