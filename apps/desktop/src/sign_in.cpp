/*
 * Links the app to an account and unlinks it, in coroutines that hand failures back as Result.
 * link_app asks the server for a code, shows it, polls for the browser's answer and saves the
 * account; sign_in_flow races that against a quit signal and reports the outcome.
 * sign_out_on_server makes its request first, because that needs the token held in the account,
 * and then forgets the local record.
 */
#include "desktop/sign_in.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/account.hpp"
#include "desktop/platform.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "proto/codes.hpp"
#include "viewer/api.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kSignInLog = "tolvexan::account";

// Flushed at once, since a redirected standard output is buffered and the code must be visible
// before the wait for approval starts.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// DELETE /api/app: done on 2xx, and on 401 (the token was no longer valid).
base::Task<Result<void>> delete_app(const proto::account::Saved& account) {
  TVX_CO_TRY(auto client, viewer::make_api_client());
  const std::string url = viewer::api_url(account.server, "/api/app");
  auto sent = client.del(url, account.token);
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  if (reply.success() || reply.status == 401) co_return Result<void>();
  co_return viewer::viewer_api_error(reply);
}

}  // namespace

base::Task<void> quit_seen(base::WatchReceiver<std::uint64_t> rx) { (void)co_await rx.changed(); }

base::Task<Result<proto::account::Saved>> link_app(std::string server, std::string computer_name,
                                                   base::CancellationToken cancel) {
  TVX_CO_TRY(auto client, viewer::make_api_client());
  const std::string url = viewer::api_url(server, "/api/apps/link");
  proto::ClientInfo info{std::move(computer_name), host::os_name(), 1};
  auto sent = client.post(url, info.to_json());
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  if (!reply.success()) co_return viewer::viewer_api_error(reply);
  TVX_CO_TRY(auto link, base::net::decoded(proto::LinkStarted::from_json(reply.body)));

  // The address and the code come from the server: nothing in them may
  // steer the terminal.
  print("To sign in, open\n\n    " + base::text::strip_control(link.url) + "\n\n");
  print("and approve the code  " + base::text::strip_control(proto::format_link_code(link.code)) +
        "  (it works for 10 minutes).\n");
  print("Waiting\xE2\x80\xA6 (Ctrl+C to cancel)\n");
  // Opened after the address is printed, so that a browser that does not start still leaves the
  // user something to go by.
  open_url(link.url);

  auto polling = host::poll_link_status(server, link, cancel);
  TVX_CO_TRY(auto answer, co_await std::move(polling));
  if (answer.get<proto::LinkStatus::Expired>() != nullptr) co_return Error("the code expired; try again");
  if (answer.get<proto::LinkStatus::Denied>() != nullptr) co_return Error("the code was refused in the browser");
  const auto* signed_in = answer.get<proto::LinkStatus::SignedIn>();
  if (signed_in == nullptr) co_return Error("the server answered for a computer, not the app");

  // Reached only with a signed-in answer; expired, denied and unexpected answers have returned
  // above without saving anything.
  proto::account::Saved account{server, signed_in->user.email, signed_in->user.name, signed_in->token};
  TVX_CO_CHECK(save_account(account));
  co_return account;
}

base::Task<Result<void>> sign_in_flow(std::string server, std::string computer_name) {
  // Subscribed before anything is shown, so that no Ctrl+C is missed.
  auto quit = base::subscribe_quit_signals();
  base::CancellationToken cancel;
  auto linking = optional_of(link_app(std::move(server), std::move(computer_name), cancel));
  auto interrupted = quit_seen(std::move(quit));
  auto first = co_await base::select(std::move(linking), std::move(interrupted));
  if (first.index() == 1) co_return Error("cancelled");
  // The optional is filled on this branch, as optional_of returns link_app's Result whether it
  // holds an account or an error; the dereference takes it out and TVX_CO_TRY passes an error on.
  TVX_CO_TRY(auto account, *std::get<0>(std::move(first)));
  print("\nSigned in as " + base::text::strip_control(account.email) + ".\n");
  print("Your computers:  tolvexan computers     Connect:  tolvexan connect NAME  (or --code 1234\xE2\x80\xA6)\n");
  co_return Result<void>();
}

base::Task<Result<void>> sign_out_on_server(proto::account::Saved account) {
  auto telling = delete_app(account);
  auto told = co_await std::move(telling);
  // A server that cannot be reached does not stop the local sign-out: the failure is logged and
  // the account is forgotten all the same.
  if (!told.ok()) TVX_WARN(kSignInLog, "signing out on the server: {}", told.error().to_string());
  co_return forget_account();
}

}  // namespace tolvexan::desktop
