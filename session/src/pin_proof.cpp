/*
 * Derives the texts and MACs of the PIN proof and converts bytes to and from base64. The
 * identities go into the SPAKE2 exchange; the session key that comes out of it is turned into one
 * confirm for each side, and the other side's is checked with `confirm_matches`.
 */
#include "session/pin_proof.hpp"

#include <sodium.h>

namespace tolvexan::session {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The label is the whole message, so the two sides' confirms differ under the same key and one
// cannot stand in for the other.
Confirm confirm_over(const SessionKey& key, std::string_view label) {
  return hmac_sha256(key.span(), bytes_of(label));
}

// Far more than any message or confirm; bounds the work on hostile input.
constexpr std::size_t kMaxBase64Text = 1024;

}  // namespace

std::string derive_pin_key(std::string_view device, std::string_view pin) {
  std::string key;
  key.reserve(kPinKeyLabel.size() + device.size());
  key.append(kPinKeyLabel).append(device);
  // The device is part of the HMAC key, so the same PIN gives different results on different
  // devices.
  auto mac = hmac_sha256(bytes_of(key), bytes_of(pin));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : mac) {
    // High half first: 0xa7 becomes "a7".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  secure_wipe(mac.data(), mac.size());
  return out;
}

std::string viewer_identity(std::string_view viewer_fingerprint) {
  std::string out(kViewerIdentityLabel);
  out.append(viewer_fingerprint);
  return out;
}

std::string host_identity(std::string_view device, std::string_view host_fingerprint) {
  std::string out(kHostIdentityLabel);
  // The line feed keeps the parts apart: without it "ab" + "c" and "a" + "bc" would give the same
  // identity.
  out.append(device).append("\n").append(host_fingerprint);
  return out;
}

Confirm host_confirm(const SessionKey& key) { return confirm_over(key, kHostConfirmLabel); }
Confirm viewer_confirm(const SessionKey& key) { return confirm_over(key, kViewerConfirmLabel); }

bool confirm_matches(std::span<const std::uint8_t> received, const Confirm& expected) {
  // Must come first, as the comparison below reads 32 bytes from both sides.
  if (received.size() != kConfirmSize) return false;
  return sodium_memcmp(received.data(), expected.data(), kConfirmSize) == 0;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // The length macro counts the terminating NUL: 32 bytes need 44 characters, so 45 here.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > kMaxBase64Text) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  // An upper bound, as padding yields fewer bytes: 44 characters reserve 33, and `length` then
  // says 32.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With `end` given, libsodium stops at a foreign character without failing, so the check that
  // `end` reached the end of the text is what refuses trailing input.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  // Only the one canonical spelling of these bytes is accepted.
  if (encode_base64(out) != text) return std::nullopt;
  return out;
}

}  // namespace tolvexan::session
