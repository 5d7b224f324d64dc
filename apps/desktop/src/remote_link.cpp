/*
 * Links this computer to an account: it asks the server for a code, shows it, polls until the
 * owner has answered, and saves the settings made from the answer. `link_device` does this work
 * and writes the settings as its last step, so a refusal, an expired code or a failed request
 * leaves none behind. `remote_enable_flow` races it against Ctrl+C and prints the next steps only
 * after the save has succeeded.
 */
#include "desktop/remote_link.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/platform.hpp"
#include "desktop/remote_settings.hpp"
#include "desktop/sign_in.hpp"
#include "host/pin_proof.hpp"
#include "host/spake2.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "proto/codes.hpp"
#include "proto/rest.hpp"

namespace tolvexan::desktop {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string shown(std::string_view text) { return base::text::strip_control(text); }

}  // namespace

base::Task<Result<proto::remote::Saved>> link_device(std::string server, std::string computer_name, std::string pin,
                                                     base::CancellationToken cancel) {
  TVX_CO_TRY(auto existing, load_remote_settings());
  // Checked before the server is asked for anything, so that existing settings are neither
  // replaced nor doubled by a second link.
  if (existing) {
    co_return Error("remote access is already on: \"" + shown(existing->name) + "\" on " + shown(existing->owner) +
                    "'s account");
  }
  base::net::HttpClientOptions options;  // user agent "tolvexan/0.1.0", 20 s per request
  TVX_CO_TRY(auto client, base::net::HttpClient::create(options));
  // Trimmed for this address only, so that a server typed with a trailing slash does not give two
  // in a row. The saved value keeps its slash.
  const std::string url = std::string(base::net::trim_trailing_slashes(server)) + "/api/devices/link";
  proto::ClientInfo info{computer_name, host::os_name(), 1};
  auto sent = client.post(url, info.to_json());
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  // A failed transfer has already returned above; this is a reply that came with an error status.
  if (!reply.success()) co_return host::api_error_text(reply);
  TVX_CO_TRY(auto link, proto::LinkStarted::from_json(reply.body));

  // The address and the code come from the server: nothing in them may
  // steer the terminal.
  print("\nOn any device, open\n\n    " + shown(link.url) + "\n\n");
  print("and approve the code  " + shown(proto::format_link_code(link.code)) + "  (it works for 10 minutes).\n");
  print("Waiting\xE2\x80\xA6 (Ctrl+C to cancel)\n");
  open_url(link.url);

  auto polling = host::poll_link_status(server, link, cancel);
  TVX_CO_TRY(auto answer, co_await std::move(polling));
  if (answer.get<proto::LinkStatus::Expired>() != nullptr) co_return Error("the code expired; try again");
  if (answer.get<proto::LinkStatus::Denied>() != nullptr) co_return Error("the code was refused in the browser");
  // Points into `answer`, which therefore has to stay alive and unchanged until the fields below
  // are copied.
  const auto* approved = answer.get<proto::LinkStatus::Approved>();
  if (approved == nullptr) co_return Error("the server answered for the app, not a computer");

  proto::remote::Saved saved;
  saved.server = std::move(server);
  saved.device = approved->device;
  saved.token = approved->token;
  // The key depends on the device id as well as the PIN, and the id is known only after the
  // approval, so the PIN has to be kept until here.
  saved.pin_key = host::derive_pin_key(approved->device, pin);
  host::wipe_text(pin);
  saved.name = std::move(computer_name);
  saved.owner = approved->owner.email;
  TVX_CO_CHECK(save_remote_settings(saved));
  co_return saved;
}

base::Task<Result<void>> remote_enable_flow(std::string server, std::string computer_name, std::string pin) {
  // Subscribed before anything is shown, so that no Ctrl+C is missed.
  auto quit = base::subscribe_quit_signals();
  base::CancellationToken cancel;
  // A copy for the closing message, as `computer_name` is moved into the link task on the next
  // line.
  const std::string name = computer_name;
  auto linking = optional_of(link_device(std::move(server), std::move(computer_name), std::move(pin), cancel));
  auto interrupted = quit_seen(std::move(quit));
  auto first = co_await base::select(std::move(linking), std::move(interrupted));
  if (first.index() == 1) co_return Error("cancelled");
  // Two layers come off here: the star takes the optional that `optional_of` put round the result,
  // and the macro returns the link's own error if there is one.
  TVX_CO_TRY(auto saved, *std::get<0>(std::move(first)));
  print("\n\"" + shown(name) + "\" is now one of " + shown(saved.owner) + "'s computers.\n");
  print("Keep it reachable from login on with:  tolvexan remote install\n");
  print("(or only until you stop it:  tolvexan remote run)\n");
  co_return Result<void>();
}

}  // namespace tolvexan::desktop
