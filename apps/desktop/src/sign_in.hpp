// Signing the app in to an account (a code approved in a browser, the link
// poll, account.json written) and out again (DELETE /api/app, account.json
// deleted).
#pragma once

#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/runtime.hpp"
#include "proto/rest.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// "the server said: {}" with the reply's ApiError text, or its status code
// and standard reason.
Error api_error_text(const base::net::HttpReply& reply);

// The link poll of a started link: waits the link's interval (1 to 30 s),
// posts the poll handle to /api/devices/link/poll, and repeats while the
// answer is pending. Transport failures are retried after the next interval
// (logged at debug level); a refused poll ends with api_error_text, an
// unreadable answer with its decoding error; `cancel` during a wait ends it
// with "cancelled". There is no deadline: the server answers expired.
base::Task<Result<proto::LinkStatus>> post_json_cancellable(std::string server, proto::LinkStarted link,
                                                             base::CancellationToken cancel);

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
