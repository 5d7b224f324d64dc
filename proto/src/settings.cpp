/*
 * Binds the two saved-settings structs to JSON through constexpr tables that pair a wire key with
 * its member, and trims server URLs for comparison. Each table is tied to the Saved of its own
 * namespace.
 */
#include "proto/settings.hpp"

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

namespace remote {
// pin_key has no kSkip, so unlike token it is written even when empty.
constexpr auto kSaved = j::record<Saved>(
    "Saved", j::field("server", &Saved::server), j::field("device", &Saved::device),
    j::field("token", &Saved::token, j::kDefault | j::kSkip), j::field("pin_key", &Saved::pin_key),
    j::field("name", &Saved::name), j::field("owner", &Saved::owner),
    j::field("shell", &Saved::shell, j::kDefault | j::kSkip),
    j::field("no_virtual_monitor", &Saved::no_virtual_monitor, j::kDefault | j::kSkip));
TVX_JSON_IMPL_RECORD(Saved, kSaved)
}  // namespace remote

namespace account {
constexpr auto kSaved = j::record<Saved>("Saved", j::field("server", &Saved::server),
                                         j::field("email", &Saved::email),
                                         j::field("name", &Saved::name, j::kDefault),
                                         j::field("token", &Saved::token, j::kDefault | j::kSkip));
TVX_JSON_IMPL_RECORD(Saved, kSaved)
}  // namespace account

// The result points into the caller's characters and must not outlive them; "a//" gives "a" and
// "//" gives an empty view.
std::string_view trim_server_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace tolvexan::proto
