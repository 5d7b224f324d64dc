/*
 * Renames this computer on its account or takes it off, using the server and device token saved in
 * the remote settings. Both tasks load that record, send one request to the same device address
 * and change the saved settings only after an accepted reply. File and system work runs on
 * blocking threads, apart from the final removal of the settings. Taking the computer off follows
 * a fixed order: login task, server, settings, service.
 */
#include "desktop/account/remote_account.hpp"

#include <utility>

#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/service_setup.hpp"
#include "host/remote.hpp"
#include "proto/rest.hpp"

namespace tolvexan::desktop {

namespace {

// The saved server may end in "/"; trimming it avoids a double slash in front of the path.
std::string device_url(const proto::remote::Saved& saved) {
  return std::string(base::net::trim_trailing_slashes(saved.server)) + "/api/device";
}

base::Task<Result<std::optional<proto::remote::Saved>>> load_off_thread() {
  auto loading = base::spawn_blocking([] { return load_remote_settings(); });
  co_return co_await std::move(loading);
}

}  // namespace

base::Task<Result<std::string>> rename_computer(std::string name) {
  auto loading = load_off_thread();
  TVX_CO_TRY(auto saved, co_await std::move(loading));
  // Without a record there is no token to send, so the rename stops before any request.
  if (!saved) co_return Error(std::string(kRemoteOff));
  base::net::HttpClientOptions options;  // user agent "tolvexan/0.1.0", 20 s per request
  TVX_CO_TRY(auto client, base::net::HttpClient::create(options));
  proto::RenameDevice body{std::move(name)};
  auto sent = client.patch(device_url(*saved), body.to_json(), saved->token);
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  // A 401 gets its own error, because here it means that the account no longer accepts this
  // device's token.
  if (reply.status == 401) co_return host::removed_error();
  if (!reply.success()) co_return host::api_error_text(reply);
  TVX_CO_TRY(auto answered, proto::RenameDevice::from_json(reply.body));
  // Stores the name from the reply, not the one typed, so that the local record agrees with the
  // server. The lambda takes its own copy, as the name is still returned below.
  auto storing = base::spawn_blocking([n = answered.name] { return store_computer_name(n); });
  TVX_CO_CHECK(co_await std::move(storing));
  co_return answered.name;
}

base::Task<Result<std::optional<proto::remote::Saved>>> remove_computer_from_account() {
  using Answer = std::optional<proto::remote::Saved>;
  // The login task goes first, and with it the remote access it runs: once
  // remote.json is gone nothing would end that copy.
  auto removing_task = base::spawn_blocking([] { return remove_login_task(); });
  // A failure here ends the task before the server is contacted, leaving the settings in place.
  TVX_CO_TRY(auto existed, co_await std::move(removing_task));
  (void)existed;
  auto loading = load_off_thread();
  TVX_CO_TRY(auto saved, co_await std::move(loading));
  // Reached with remote access off as well, so a leftover login task is removed even then.
  if (!saved) co_return Answer();
  base::net::HttpClientOptions options;
  TVX_CO_TRY(auto client, base::net::HttpClient::create(options));
  auto sent = client.del(device_url(*saved), saved->token);
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  // A 401 passes because the device is already gone from the account. Other failures keep the
  // settings, and with them the token that a second attempt needs.
  if (!reply.success() && reply.status != 401) co_return host::api_error_text(reply);
  TVX_CO_CHECK(remove_remote_settings());
  // The service's step says for itself when the service has to stay.
  auto removing_service = base::spawn_blocking([] {
    // Runs last, and its outcome does not change the answer: by now the computer is off the
    // account.
    if (system::service_installed()) remove_service_for_uninstall();
    return base::Unit{};
  });
  (void)co_await std::move(removing_service);
  co_return Answer(std::move(*saved));
}

}  // namespace tolvexan::desktop
