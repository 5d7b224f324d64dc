// Signing the app in to an account (a code approved in a browser, the link
// poll, account.json written) and out again (DELETE /api/app, account.json
// deleted).
#pragma once

#include <cstdint>
#include <functional>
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

// What a link in a browser shows while it waits for the answer: the link
// code and the approval page, as the server sent them.
using LinkShown = std::function<void(const proto::LinkStarted&)>;
// Turns a refused link start into its error.
using LinkRefused = std::function<Error(const base::net::HttpReply&)>;

// The flow that signing the app in and linking a computer share: POST
// `info` to `link_path` of the server, hand the code to `shown`, poll until
// answered. Expired and Denied become "the code expired; try again" and
// "the code was refused in the browser"; any other answer is returned.
base::Task<Result<proto::LinkStatus>> run_browser_link(std::string server, std::string link_path,
                                                       proto::ClientInfo info, LinkRefused refused, LinkShown shown,
                                                       base::CancellationToken cancel);

// The terminal's way of showing a link: the address and the code on
// standard output (control characters removed), for the person to open on
// any device. No browser is started: its own messages would land in this
// terminal, and the approving device is often another one.
void print_link(const proto::LinkStarted& link, std::string_view first_line);

// The account record of an approved app sign-in, saved; "the server
// answered for a computer, not the app" for any other answer.
Result<proto::account::Saved> save_signed_in(std::string server, const proto::LinkStatus& answer);

// Asks for an app sign-in code, prints the address and the code on standard
// output, opens the address in the browser, waits for the answer and saves
// account.json. The saved record keeps `server` exactly as given.
base::Task<Result<proto::account::Saved>> link_app(std::string server, std::string computer_name,
                                                   base::CancellationToken cancel);
// The same without the terminal: `shown` gets the code.
base::Task<Result<proto::account::Saved>> link_app_with(std::string server, std::string computer_name,
                                                        LinkShown shown, base::CancellationToken cancel);

// What a later command needs to reach `server`: nothing when it goes there
// without --server (TOLVEXAN_SERVER, else the built-in default), else the
// option with a blank after it.
std::string server_option_for(std::string_view server);

// `link_app` raced against Ctrl+C ("cancelled", nothing written), then the
// "Signed in as {}." lines.
base::Task<Result<void>> sign_in_flow(std::string server, std::string computer_name);

// Tells the server (a failure is only logged as a warning) and forgets
// account.json; the result is that of the deletion.
base::Task<Result<void>> sign_out_on_server(proto::account::Saved account);

}  // namespace tolvexan::desktop
