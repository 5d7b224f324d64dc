// This computer on its account, with the device token of remote.json:
// renaming it (`remote rename`) and taking it off (`remote disable`).
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// PATCH /api/device; stores the name that the server answers and returns it.
// 401: the host's removed error (remote.json untouched).
base::Task<Result<std::string>> rename_computer(std::string name);

// DELETE /api/device (2xx and 401 count as done), then remote.json goes.
// Nothing local changes before the server has answered. Nothing when remote
// access was off; else the record that was removed.
base::Task<Result<std::optional<proto::remote::Saved>>> remove_computer_from_account();

inline constexpr std::string_view kRemoteOff = "remote access is off; turn it on with `tolvexan remote enable`";

}  // namespace tolvexan::desktop
