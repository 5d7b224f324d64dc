/*
 * Runs the viewer's half of a SPAKE2 exchange in two steps and words the PIN prompts.
 * start_viewer_pin turns the PIN into a message for the host and a state to keep;
 * finish_viewer_pin uses up that state on the host's reply and yields the viewer's confirm only if
 * the host's own confirm matched.
 */
#include "viewer/pin.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "session/pin_proof.hpp"

namespace tolvexan::viewer {

std::pair<PendingPin, std::string> start_viewer_pin(std::string_view device, std::string_view pin,
                                                    std::string_view viewer_fingerprint,
                                                    std::string_view host_fingerprint) {
  // The identities tie the exchange to both fingerprints. If the two sides see different ones,
  // their keys differ and the confirm fails even with the right PIN.
  const auto identity_a = session::viewer_identity(viewer_fingerprint);
  const auto identity_b = session::host_identity(device, host_fingerprint);
  std::string pin_key = session::derive_pin_key(device, pin);
  auto exchange = session::Spake2::start(session::Spake2Side::a, pin_key, identity_a, identity_b);
  session::wipe_text(pin_key);
  auto message = session::encode_base64(exchange.message());
  return {PendingPin{std::move(exchange)}, std::move(message)};
}

std::optional<std::string> finish_viewer_pin(std::optional<PendingPin>& slot,
                                             std::string_view host_message,
                                             std::string_view host_confirm) {
  if (!slot) return std::nullopt;
  // The slot is emptied before any check, so a bad reply uses up the attempt and a second reply
  // finds nothing.
  PendingPin pending = std::move(*slot);
  slot.reset();

  const auto message = session::decode_base64(host_message);
  if (!message) return std::nullopt;
  auto key = pending.exchange.finish(*message);
  if (!key) return std::nullopt;
  const auto confirm = session::decode_base64(host_confirm);
  if (!confirm) return std::nullopt;
  auto expected = session::host_confirm(*key);
  const bool verified = session::confirm_matches(*confirm, expected);
  session::secure_wipe(expected.data(), expected.size());
  // The viewer's confirm is computed only past this point, so an unverified host gets no proof
  // derived from the key.
  if (!verified) return std::nullopt;
  auto ours = session::viewer_confirm(*key);
  auto text = session::encode_base64(ours);
  session::secure_wipe(ours.data(), ours.size());
  return text;
}

std::string random_pin_confirm() {
  session::Confirm bytes;
  // sodium_init gives 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  randombytes_buf(bytes.data(), bytes.size());
  return session::encode_base64(bytes);
}

std::optional<std::string> check_typed_pin(std::string_view pin) {
  constexpr std::size_t kShortest = 6;
  constexpr std::size_t kLongest = 12;
  // An empty PIN passes this test; the length check below refuses it.
  const bool digits =
      std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && pin.size() >= kShortest && pin.size() <= kLongest) return std::nullopt;
  return fmt::format("The PIN has {} to {} digits.", kShortest, kLongest);
}

// With no message and one try left: "Wrong PIN. 1 try left."
std::string pin_retry_prompt(std::optional<std::string_view> message, std::uint32_t tries_left) {
  return fmt::format("{} {} {} left.", message.value_or("Wrong PIN."), tries_left,
                     tries_left == 1 ? "try" : "tries");
}

}  // namespace tolvexan::viewer
