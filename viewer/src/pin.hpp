// The viewer's side of the PIN proof: it starts SPAKE2 as side A with the
// pin_key derived from the typed PIN, then checks the host's confirm and
// produces its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "session/spake2.hpp"

namespace tolvexan::viewer {

// The SPAKE2 state between the two steps.
struct PendingPin {
  session::Spake2 exchange;
};

// Returns the pending state and the base64 message for pin_start.
std::pair<PendingPin, std::string> start_viewer_pin(std::string_view device, std::string_view pin,
                                                    std::string_view viewer_fingerprint,
                                                    std::string_view host_fingerprint);

// Takes the state out of `slot` (empty afterwards). Returns the base64
// confirm for pin_confirm, or nothing when the slot was empty, a text does
// not decode, the exchange fails or the host's confirm does not match.
std::optional<std::string> finish_viewer_pin(std::optional<PendingPin>& slot,
                                             std::string_view host_message,
                                             std::string_view host_confirm);

// 32 random bytes in base64: what the viewer sends in place of a confirm when
// it could not verify the host, so that the host refuses as for a wrong PIN.
std::string random_pin_confirm();

// The PIN a user may type: 6 to 12 ASCII digits. The refusal text otherwise.
std::optional<std::string> check_typed_pin(std::string_view pin);

inline constexpr std::string_view kCouldNotVerifyHost =
    "Could not verify the other computer. Someone may be in the middle; do not use this "
    "connection.";
inline constexpr std::string_view kNoFingerprint = "No fingerprint in the connection.";

// The prompt after a refusal with tries left: "Wrong PIN. 2 tries left."
std::string pin_retry_prompt(std::optional<std::string_view> message, std::uint32_t tries_left);

}  // namespace tolvexan::viewer
