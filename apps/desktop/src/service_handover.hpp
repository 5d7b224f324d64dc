// Keeping the service's copy of the remote-access settings in step with
// remote.json: the fingerprint of what was last handed over is kept in
// service-settings, and a change hands the new settings to the service
// through the elevated set-up step.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// 64 lowercase hex digits: SHA-256 of server, device, token and pin_key
// joined by line feeds, with a line "no-virtual-monitor" when that is on.
std::string service_settings_fingerprint(const proto::remote::Saved& saved);

// What the hand-over works with; tests put their own in.
struct ServiceHandover {
  std::function<bool()> service_installed;
  // True when the service is installed afterwards.
  std::function<Result<bool>(const proto::remote::Saved&)> request_install;
  std::function<void(std::string_view)> print;

  // The service manager, the elevated system-install step, standard output.
  static ServiceHandover standard();
};

// Hands remote.json to the service when the service holds other settings.
// Never fails: a failed hand-over is logged, a refused one printed.
void refresh_service_settings(const ServiceHandover& handover = ServiceHandover::standard());

}  // namespace tolvexan::desktop
