// The host's side of the PIN proof: one HostPin per connection with its
// three tries, the per-computer log of unconfirmed attempts that locks out
// guessing across connections, and the gate the control loop passes every
// message through until the proof succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/control.hpp"
#include "session/pin_proof.hpp"
#include "session/spake2.hpp"

namespace tolvexan::host {

using PinClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kPinTriesPerConnection = 3;
// Unconfirmed attempts count against the computer for this long...
inline constexpr std::chrono::seconds kPinFailureWindow{900};
// ...and a start is refused while more than this many are counted.
inline constexpr std::size_t kPinFailuresAllowed = 5;

inline constexpr std::string_view kNoTriesLeft = "No tries left.";
inline constexpr std::string_view kMalformedMessage = "Malformed message.";
inline constexpr std::string_view kUnexpectedMessage = "Unexpected message.";
inline constexpr std::string_view kWrongPin = "Wrong PIN.";
inline constexpr std::string_view kWrongPinNoTriesLeft = "Wrong PIN. No tries left.";
// "Too many wrong PINs on this computer. Try again in {} min."
std::string too_many_wrong_pins_text(std::uint64_t minutes);

// The instants of the PIN attempts on this computer that were not confirmed,
// oldest first. In memory only; shared by every connection of one
// remote-access loop.
class PinFailureLog {
 public:
  // Drops the entries that are a whole window old or older (an entry lying
  // after `now` stops the pruning), then, when more than the allowed number
  // remain, returns how long until the oldest of them leaves the window.
  std::optional<std::chrono::seconds> prune_and_check(PinClock::time_point now);
  void record(PinClock::time_point now);
  // Takes back the newest attempt (the one a matching confirm proved).
  void forget_newest();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PinClock::time_point> entries_;
};

// What a remote-access host session is given; a support session has none.
struct PinSettings {
  std::string device;
  session::SecretText pin_key;
  std::shared_ptr<PinFailureLog> failures;
};

struct PinOutcome {
  struct Reply {
    std::string msg;
    std::string confirm;
  };
  struct Verdict {
    bool ok = false;
    std::optional<std::string> message;
    std::uint32_t tries_left = 0;
    bool operator==(const Verdict&) const = default;
  };
  std::variant<Reply, Verdict> value;
};

// The PIN state of one connection.
class HostPin {
 public:
  HostPin(PinSettings settings, std::string_view viewer_fingerprint,
          std::string_view host_fingerprint);

  // A viewer's SPAKE2 message: a Reply with our message and confirm, or a
  // refusing Verdict. Each start that passes the lock-out check costs a try
  // and is logged as an attempt before the message is looked at.
  PinOutcome on_pin_start(std::string_view message, PinClock::time_point now);
  // The viewer's confirm of the outstanding reply.
  PinOutcome::Verdict on_pin_confirm(std::string_view confirm);

  const std::string& device() const { return device_; }
  std::uint32_t tries_left() const { return tries_left_; }
  bool awaiting_confirm() const { return awaiting_confirm_; }

 private:
  std::string device_;
  session::SecretText pin_key_;
  std::shared_ptr<PinFailureLog> failures_;
  std::string viewer_identity_;
  std::string host_identity_;
  std::uint32_t tries_left_ = kPinTriesPerConnection;
  bool awaiting_confirm_ = false;
  session::SecretBytes<session::kConfirmSize> expected_confirm_;
};

// What the gate tells the host session.
struct PinAccepted {};
struct PinRefused {
  std::string message;
};
using PinEvent = std::variant<PinAccepted, PinRefused>;

// The control loop's PIN state for one connection.
struct PinGate {
  std::optional<HostPin> pin;
  // True from the start without a PIN; set once the proof succeeds. Shared
  // with the connection's tasks that wait for the proof.
  std::shared_ptr<std::atomic<bool>> pin_passed;
  // The session's event sink; it must not block (a closed channel ignores).
  std::function<void(PinEvent)> events;

  // Without settings the gate is open from the start.
  static PinGate create(std::optional<PinSettings> settings, std::string_view viewer_fingerprint,
                        std::string_view host_fingerprint, std::function<void(PinEvent)> events);
};

// The two messages the gate acts on; anything else is `std::monostate`.
struct PinStartMessage {
  std::string msg;
};
struct PinConfirmMessage {
  std::string confirm;
};
using PinMessage = std::variant<std::monostate, PinStartMessage, PinConfirmMessage>;

// Runs one message through the gate: the answer to send (a Reply or a
// Verdict), or nothing when the message is dropped.
std::optional<PinOutcome> handle_pin_message(PinGate& gate, PinMessage message,
                                             PinClock::time_point now);

// The control loop's form: every message that arrives before the PIN passed
// goes through here; the answer is a pin_reply or a pin_result to send.
std::optional<proto::Control> handle_pin_message(PinGate& gate, proto::Control message,
                                                 PinClock::time_point now);

}  // namespace tolvexan::host
