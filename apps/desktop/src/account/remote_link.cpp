/*
 * Joins this computer to an account: it refuses if a link already exists, has a code approved
 * through the shared browser flow, and stores the device token with a key derived from the PIN.
 * The enable flow wraps this in a race against Ctrl+C and prints the next steps. Saving is a
 * separate step that takes the server's answer, so it can also be used with an answer obtained in
 * another way.
 */
#include "desktop/account/remote_link.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/account/sign_in.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "proto/codes.hpp"
#include "proto/rest.hpp"
#include "session/pin_proof.hpp"
#include "session/spake2.hpp"

namespace tolvexan::desktop {

namespace {

std::string shown(std::string_view text) { return base::text::strip_control(text); }

}  // namespace

base::Task<Result<proto::remote::Saved>> link_device(std::string server, std::string computer_name, std::string pin,
                                                     base::CancellationToken cancel) {
  // Checked before the server is asked, so that an existing link is not overwritten and no code is
  // requested in vain.
  TVX_CO_TRY(auto existing, load_remote_settings());
  if (existing) {
    co_return Error("remote access is already on: \"" + shown(existing->name) + "\" on " + shown(existing->owner) +
                    "'s account");
  }
  // The name is copied here because it is saved with the record once the link is approved.
  proto::ClientInfo info{computer_name, host::os_name(), 1};
  LinkRefused refused = [](const base::net::HttpReply& reply) { return host::api_error_text(reply); };
  // From here on `shown` is this callback and hides the text helper of the same name.
  LinkShown shown = [](const proto::LinkStarted& link) { print_link(link, "\nOn any device, open"); };
  // The server is passed as a copy, since the original is still needed for the record.
  auto linking = run_browser_link(server, "/api/devices/link", std::move(info), std::move(refused),
                                  std::move(shown), std::move(cancel));
  TVX_CO_TRY(auto answer, co_await std::move(linking));
  co_return save_linked_computer(std::move(server), std::move(computer_name), answer, pin);
}

Result<proto::remote::Saved> save_linked_computer(std::string server, std::string computer_name,
                                                  const proto::LinkStatus& answer, std::string& pin) {
  // The pointer is null when the answer holds another kind, such as an app sign-in.
  const auto* approved = answer.get<proto::LinkStatus::Approved>();
  if (approved == nullptr) {
    session::wipe_text(pin);
    return Error("the server answered for the app, not a computer");
  }
  proto::remote::Saved saved;
  saved.server = std::move(server);
  saved.device = approved->device;
  saved.token = approved->token;
  // The key takes in the device id as well as the PIN, so it can be made only after approval, and
  // it must be made before the PIN is wiped on the next line.
  saved.pin_key = session::derive_pin_key(approved->device, pin);
  session::wipe_text(pin);
  saved.name = std::move(computer_name);
  saved.owner = approved->owner.email;
  // If writing fails, the error is returned in place of the record, although the server has
  // already approved the link.
  TVX_CHECK(save_remote_settings(saved));
  return saved;
}

base::Task<Result<void>> remote_enable_flow(std::string server, std::string computer_name, std::string pin) {
  // Subscribed before anything is shown, so that no Ctrl+C is missed.
  auto quit = base::subscribe_quit_signals();
  base::CancellationToken cancel;
  // Kept for the closing message, because the original is moved into the linking task.
  const std::string name = computer_name;
  auto linking = optional_of(link_device(std::move(server), std::move(computer_name), std::move(pin), cancel));
  auto interrupted = quit_seen(std::move(quit));
  auto first = co_await base::select(std::move(linking), std::move(interrupted));
  // Index 1 is the second task given to select, the one waiting for the quit signal.
  if (first.index() == 1) co_return Error("cancelled");
  // Unwraps in layers: the variant's first entry, the optional that optional_of filled, then the
  // result, whose error ends the flow here.
  TVX_CO_TRY(auto saved, *std::get<0>(std::move(first)));
  print_out("\n\"" + shown(name) + "\" is now one of " + shown(saved.owner) + "'s computers.\n");
  print_out("Keep it reachable from login on with:  tolvexan remote install\n");
  print_out("(or only until you stop it:  tolvexan remote run)\n");
  co_return Result<void>();
}

}  // namespace tolvexan::desktop
