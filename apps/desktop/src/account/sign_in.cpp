/*
 * Runs the browser sign-in from the request for a code to the saved record, and the sign-out that
 * undoes it. One shared flow posts the client's details, shows the link and polls for the answer;
 * callers supply the path, the way to show the code and the wording of a refusal, then check that
 * the answer is of their kind. The terminal variant is raced against Ctrl+C and ends with hints
 * for the next commands.
 */
#include "desktop/account/sign_in.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/build_info.hpp"
#include "desktop/cli/cli.hpp"
#include "desktop/cli/print_out.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "proto/codes.hpp"
#include "viewer/api.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kSignInLog = "tolvexan::account";

// DELETE /api/app: done on 2xx, and on 401 (the token was no longer valid).
base::Task<Result<void>> delete_app(const proto::account::Saved& account) {
  TVX_CO_TRY(auto client, viewer::make_api_client());
  const std::string url = viewer::api_url(account.server, "/api/app");
  auto sent = client.del(url, account.token);
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  // A 401 is as good as success: the token has stopped working, which is what signing out is for.
  if (reply.success() || reply.status == 401) co_return Result<void>();
  co_return viewer::viewer_api_error(reply);
}

}  // namespace

std::string server_option_for(std::string_view server) {
  const char* variable = std::getenv(kServerVariable);
  // Works out where a later command would go by itself; an empty variable counts as unset.
  const std::string_view later = variable != nullptr && *variable != '\0' ? variable : default_server();
  // If that is already this server, the hint needs no option. With the variable unset and a
  // sign-in on the built-in default, the printed command is plain "tolvexan computers".
  if (proto::trim_server_url(later) == proto::trim_server_url(server)) return {};
  return "--server " + base::text::strip_control(server) + " ";
}

// The result of the wait is dropped: its return alone is the signal.
base::Task<void> quit_seen(base::WatchReceiver<std::uint64_t> rx) { (void)co_await rx.changed(); }

base::Task<Result<proto::LinkStatus>> run_browser_link(std::string server, std::string link_path,
                                                       proto::ClientInfo info, LinkRefused refused, LinkShown shown,
                                                       base::CancellationToken cancel) {
  base::net::HttpClientOptions options;  // user agent "tolvexan/0.1.0", 20 s per request
  TVX_CO_TRY(auto client, base::net::HttpClient::create(options));
  // The server may be given with a trailing "/", and link_path brings its own leading one.
  const std::string url = std::string(base::net::trim_trailing_slashes(server)) + link_path;
  auto sent = client.post(url, info.to_json());
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  // The caller words the refusal, since apps and computers report server errors differently.
  if (!reply.success()) co_return refused(reply);
  TVX_CO_TRY(auto link, base::net::decoded(proto::LinkStarted::from_json(reply.body)));
  // Must come before the polling, because nobody can approve a code that has not been shown.
  shown(link);

  // The token is handed to the polling alone; the first request ends by its reply or its time
  // limit.
  auto polling = host::poll_link_status(server, link, cancel);
  TVX_CO_TRY(auto answer, co_await std::move(polling));
  if (answer.get<proto::LinkStatus::Expired>() != nullptr) co_return Error("the code expired; try again");
  if (answer.get<proto::LinkStatus::Denied>() != nullptr) co_return Error("the code was refused in the browser");
  // Can still be an approval of the wrong kind, so each caller checks for the one it asked for.
  co_return answer;
}

void print_link(const proto::LinkStarted& link, std::string_view first_line) {
  // The address and the code come from the server: nothing in them may
  // steer the terminal.
  print_out(std::string(first_line) + "\n\n    " + base::text::strip_control(link.url) + "\n\n");
  print_out("and approve the code  " + base::text::strip_control(proto::format_link_code(link.code)) +
        "  (it works for 10 minutes).\n");
  // The escaped bytes are the UTF-8 form of the ellipsis.
  print_out("Waiting\xE2\x80\xA6 (Ctrl+C to cancel)\n");
}

Result<proto::account::Saved> save_signed_in(std::string server, const proto::LinkStatus& answer) {
  const auto* signed_in = answer.get<proto::LinkStatus::SignedIn>();
  // An answer meant for a computer carries no app sign-in, so nothing is written for it.
  if (signed_in == nullptr) return Error("the server answered for a computer, not the app");
  proto::account::Saved account{std::move(server), signed_in->user.email, signed_in->user.name, signed_in->token};
  // The record is returned only once it is on disk; a failed write turns an approved sign-in into
  // an error.
  TVX_CHECK(save_account(account));
  return account;
}

base::Task<Result<proto::account::Saved>> link_app_with(std::string server, std::string computer_name,
                                                        LinkShown shown, base::CancellationToken cancel) {
  proto::ClientInfo info{std::move(computer_name), host::os_name(), 1};
  LinkRefused refused = [](const base::net::HttpReply& reply) { return viewer::viewer_api_error(reply); };
  // The server is copied into the flow, because the record saved afterwards needs it unchanged.
  auto linking = run_browser_link(server, "/api/apps/link", std::move(info), std::move(refused), std::move(shown),
                                  std::move(cancel));
  TVX_CO_TRY(auto answer, co_await std::move(linking));
  co_return save_signed_in(std::move(server), answer);
}

base::Task<Result<proto::account::Saved>> link_app(std::string server, std::string computer_name,
                                                   base::CancellationToken cancel) {
  LinkShown shown = [](const proto::LinkStarted& link) { print_link(link, "To sign in, open"); };
  auto linking = link_app_with(std::move(server), std::move(computer_name), std::move(shown), std::move(cancel));
  co_return co_await std::move(linking);
}

base::Task<Result<void>> sign_in_flow(std::string server, std::string computer_name) {
  // Subscribed before anything is shown, so that no Ctrl+C is missed.
  auto quit = base::subscribe_quit_signals();
  base::CancellationToken cancel;
  // Wrapped in an optional because select needs a type that can be default-constructed, which
  // Result is not.
  auto linking = optional_of(link_app(std::move(server), std::move(computer_name), cancel));
  auto interrupted = quit_seen(std::move(quit));
  auto first = co_await base::select(std::move(linking), std::move(interrupted));
  // Index 1 means that the quit signal came before the sign-in had finished.
  if (first.index() == 1) co_return Error("cancelled");
  // Takes the result out of the variant and the optional; a failed sign-in leaves with its own
  // error here.
  TVX_CO_TRY(auto account, *std::get<0>(std::move(first)));
  print_out("\nSigned in as " + base::text::strip_control(account.email) + ".\n");
  // Built from the saved server, so that both printed commands reach the account just signed in
  // to, even when --server was given for this run only.
  const std::string option = server_option_for(account.server);
  print_out("Your computers:  tolvexan " + option + "computers     Connect:  tolvexan " + option +
            "connect NAME  (or --code 1234\xE2\x80\xA6)\n");
  // The server's certificate was trusted through SSL_CERT_FILE (a
  // self-signed one, say): a terminal without it meets a TLS error.
  const char* trust = std::getenv("SSL_CERT_FILE");
  // The rfind at position 0 is a prefix test: the note matters for https alone, as a plain http
  // server shows no certificate.
  if (trust != nullptr && *trust != '\0' && account.server.rfind("https://", 0) == 0) {
    print_out("Each of them needs SSL_CERT_FILE=" + base::text::strip_control(trust) +
              " too, as this sign-in did: the server's certificate is trusted through it.\n");
  }
  co_return Result<void>();
}

base::Task<Result<void>> sign_out_on_server(proto::account::Saved account) {
  // delete_app holds a reference to this record across its waits, so the record must live until
  // the await below is done; as a by-value parameter it lasts as long as this task.
  auto telling = delete_app(account);
  auto told = co_await std::move(telling);
  // A failure does not stop the sign-out, so it also works when the server cannot be reached. The
  // file is deleted either way.
  if (!told.ok()) TVX_WARN(kSignInLog, "signing out on the server: {}", told.error().to_string());
  co_return forget_account();
}

}  // namespace tolvexan::desktop
