// The pieces of the PIN proof that host and viewer share: the fixed labels,
// the stored pin_key, the two SPAKE2 identities, the confirms and the strict
// base64 of the wire texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/spake2.hpp"

namespace tolvexan::session {

// Protocol constants: they enter every stored pin_key and every exchange
// between two builds, so they never change.
inline constexpr std::string_view kPinKeyLabel = "tolvexan-pin:";
inline constexpr std::string_view kViewerIdentityLabel = "tolvexan viewer\n";
inline constexpr std::string_view kHostIdentityLabel = "tolvexan host\n";
inline constexpr std::string_view kHostConfirmLabel = "tolvexan host confirm";
inline constexpr std::string_view kViewerConfirmLabel = "tolvexan viewer confirm";
static_assert(kPinKeyLabel.size() == 13);
static_assert(kViewerIdentityLabel.size() == 16 && kViewerIdentityLabel.back() == '\n');
static_assert(kHostIdentityLabel.size() == 14 && kHostIdentityLabel.back() == '\n');
static_assert(kHostConfirmLabel.size() == 21);
static_assert(kViewerConfirmLabel.size() == 23);

inline constexpr std::size_t kConfirmSize = 32;
using Confirm = std::array<std::uint8_t, kConfirmSize>;

// HMAC-SHA256 keyed by the label and the device id, over the PIN, as 64
// lowercase hex digits. The result is a secret: wipe it after use.
std::string derive_pin_key(std::string_view device, std::string_view pin);

// Identity A: the viewer label and the viewer's DTLS fingerprint.
std::string viewer_identity(std::string_view viewer_fingerprint);
// Identity B: the host label, the device id, a line feed, the host's fingerprint.
std::string host_identity(std::string_view device, std::string_view host_fingerprint);

Confirm host_confirm(const SessionKey& key);
Confirm viewer_confirm(const SessionKey& key);

// True when `received` is exactly 32 bytes equal to `expected`; all bytes are
// compared whatever their content.
bool confirm_matches(std::span<const std::uint8_t> received, const Confirm& expected);

// Standard base64 with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Accepts canonical text only: standard alphabet, exact padding, no stray
// bits in the last character, nothing else around it.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace tolvexan::session
