// Signing the app in to an account (a code approved in a browser, the link
// poll, account.json written) and out again (DELETE /api/app, account.json
// deleted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "proto/rest.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// Completes at the first Ctrl+C (or SIGTERM) after `rx` was subscribed.
base::Task<void> quit_seen(base::WatchReceiver<std::uint64_t> rx);

// select and spawn need a default-constructible value; Result is not one.
template <typename T>
base::Task<std::optional<T>> optional_of(base::Task<T> task) {
  co_return co_await std::move(task);
}

// Asks for an app sign-in code, prints the address and the code on standard
// output, opens the address in the browser, waits for the answer and saves
// account.json. The saved record keeps `server` exactly as given.
base::Task<Result<proto::account::Saved>> link_app(std::string server, std::string computer_name,
                                                   base::CancellationToken cancel);

// `link_app` raced against Ctrl+C ("cancelled", nothing written), then the
// "Signed in as {}." lines.
base::Task<Result<void>> sign_in_flow(std::string server, std::string computer_name);

// Tells the server (a failure is only logged as a warning) and forgets
// account.json; the result is that of the deletion.
base::Task<Result<void>> sign_out_on_server(proto::account::Saved account);

}  // namespace tolvexan::desktop
