// Linking this computer to its owner's account (`remote enable` after the
// PIN): a code approved in a browser, the link poll, remote.json written
// with the key made from the PIN (the PIN itself is stored nowhere).
#pragma once

#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/rest.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// Refuses while remote access is on; asks the server for a link code,
// prints the address and the code, opens the address in the browser, waits
// for the owner's answer and saves remote.json. `server` is stored as given.
base::Task<Result<proto::remote::Saved>> link_device(std::string server, std::string computer_name, std::string pin,
                                                     base::CancellationToken cancel);

// The server's answer to a computer's link saved as remote.json, with the
// key made from `pin`; the PIN is wiped whatever the outcome. An answer for
// the app rather than a computer is refused.
Result<proto::remote::Saved> save_linked_computer(std::string server, std::string computer_name,
                                                  const proto::LinkStatus& answer, std::string& pin);

// `link_device` raced against Ctrl+C ("cancelled", nothing written), then
// the lines that say what comes next.
base::Task<Result<void>> remote_enable_flow(std::string server, std::string computer_name, std::string pin);

}  // namespace tolvexan::desktop
