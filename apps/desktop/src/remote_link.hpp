// Linking this computer to its owner's account (`remote enable` after the
// PIN): a code approved in a browser, the link poll, remote.json written
// with the key made from the PIN (the PIN itself is stored nowhere).
#pragma once

#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// Refuses while remote access is on; asks the server for a link code,
// prints the address and the code, opens the address in the browser, waits
// for the owner's answer and saves remote.json. `server` is stored as given.
base::Task<Result<proto::remote::Saved>> link_device(std::string server, std::string computer_name, std::string pin,
                                                     base::CancellationToken cancel);

// `link_device` raced against Ctrl+C ("cancelled", nothing written), then
// the lines that say what comes next.
base::Task<Result<void>> remote_enable_flow(std::string server, std::string computer_name, std::string pin);

}  // namespace tolvexan::desktop
