/*
 * Checks that a viewer knows the PIN, without the PIN itself being sent. A control message is
 * reduced to a start or a confirm and goes through the gate to the connection's HostPin: a start
 * yields a reply holding the host's SPAKE2 message and confirm, and the viewer's confirm then
 * yields a verdict. The gate turns the verdict into the shared passed flag and an event. Tries are
 * counted per connection, while the failure log is locked because connections share it.
 */
#include "host/pin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace tolvexan::host {
namespace {

constexpr std::string_view kLogTarget = "tolvexan_host::peer";

PinOutcome::Verdict refuse(std::string_view message, std::uint32_t tries_left) {
  return {false, std::string(message), tries_left};
}

}  // namespace

std::string too_many_wrong_pins_text(std::uint64_t minutes) {
  return fmt::format("Too many wrong PINs on this computer. Try again in {} min.", minutes);
}

// Relies on the entries being oldest first, so pruning can stop at the first one still inside the
// window. An entry exactly 900 s old is dropped.
std::optional<std::chrono::seconds> PinFailureLog::prune_and_check(PinClock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!entries_.empty() && entries_.front() <= now &&
         now - entries_.front() >= kPinFailureWindow) {
    entries_.pop_front();
  }
  // The check runs before the new attempt is recorded: with five entries a sixth start still
  // passes, and with six the next is refused. If the oldest of the six is 300 s old, the wait is
  // 600 s.
  if (entries_.size() <= kPinFailuresAllowed) return std::nullopt;
  const auto oldest = entries_.front();
  // An entry later than now counts as brand new, so the wait never exceeds the whole window.
  const auto age = oldest <= now ? now - oldest : PinClock::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(kPinFailureWindow - age);
}

void PinFailureLog::record(PinClock::time_point now) {
  std::lock_guard lock(mutex_);
  entries_.push_back(now);
}

void PinFailureLog::forget_newest() {
  std::lock_guard lock(mutex_);
  // The log can be empty here, since another connection's check may have pruned the attempt before
  // its confirm came.
  if (!entries_.empty()) entries_.pop_back();
}

std::size_t PinFailureLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The device name is moved into its member first and the host identity is built from that member,
// so the declaration order of the two matters. Without a shared log the connection gets its own,
// which its three tries can never fill past the limit.
HostPin::HostPin(PinSettings settings, std::string_view viewer_fingerprint,
                 std::string_view host_fingerprint)
    : device_(std::move(settings.device)),
      pin_key_(std::move(settings.pin_key)),
      failures_(settings.failures ? std::move(settings.failures)
                                  : std::make_shared<PinFailureLog>()),
      viewer_identity_(session::viewer_identity(viewer_fingerprint)),
      host_identity_(session::host_identity(device_, host_fingerprint)) {}

PinOutcome HostPin::on_pin_start(std::string_view message, PinClock::time_point now) {
  if (tries_left_ == 0) return {refuse(kNoTriesLeft, 0)};

  if (const auto wait = failures_->prune_and_check(now)) {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(wait->count(), 0));
    // Rounds up to whole minutes, at least one: 361 s gives 7, and 0 s gives 1.
    const std::uint64_t minutes = std::max<std::uint64_t>((seconds + 59) / 60, 1);
    // The lock-out uses up the connection as well: it stays refused even after the window has
    // passed, and the viewer has to connect again.
    tries_left_ = 0;
    return {refuse(too_many_wrong_pins_text(minutes), 0)};
  }
  // Charged before the message is decoded, so malformed and abandoned attempts count too. Only a
  // matching confirm takes the log entry back.
  --tries_left_;
  failures_->record(now);

  const auto decoded = session::decode_base64(message);
  if (!decoded) return {refuse(kMalformedMessage, tries_left_)};
  auto exchange = session::Spake2::start(session::Spake2Side::b, pin_key_.view(), viewer_identity_, host_identity_);
  // A wrong PIN does not fail here: the two sides just derive different keys, which shows when the
  // confirms are compared. Failure means the viewer's message was unusable.
  auto key = exchange.finish(*decoded);
  if (!key) return {refuse(kMalformedMessage, tries_left_)};

  auto expected = session::viewer_confirm(*key);
  std::copy(expected.begin(), expected.end(), expected_confirm_.data());
  session::secure_wipe(expected.data(), expected.size());
  awaiting_confirm_ = true;

  // Has to come before the key is wiped. From here on only the expected viewer confirm is kept.
  const auto confirm = session::host_confirm(*key);
  key->wipe();
  return {PinOutcome::Reply{session::encode_base64(exchange.message()), session::encode_base64(confirm)}};
}

PinOutcome::Verdict HostPin::on_pin_confirm(std::string_view confirm) {
  // Clears the flag whatever the outcome, so each reply can be answered by one confirm only; a
  // second guess needs a new start and costs another try.
  const bool was_awaiting = std::exchange(awaiting_confirm_, false);
  if (!was_awaiting) return refuse(kUnexpectedMessage, tries_left_);

  session::Confirm expected;
  std::copy(expected_confirm_.data(), expected_confirm_.data() + session::kConfirmSize, expected.begin());
  expected_confirm_.wipe();
  const auto decoded = session::decode_base64(confirm);
  // A confirm that cannot be decoded is treated like a wrong one.
  const bool matches = decoded && session::confirm_matches(*decoded, expected);
  session::secure_wipe(expected.data(), expected.size());
  if (matches) {
    // The log entry is taken back but the try is not: success on the first start reports two tries
    // left.
    failures_->forget_newest();
    return {true, std::nullopt, tries_left_};
  }
  // The try was already charged at the start, so the third wrong PIN arrives here with zero left.
  return refuse(tries_left_ > 0 ? kWrongPin : kWrongPinNoTriesLeft, tries_left_);
}

PinGate PinGate::create(std::optional<PinSettings> settings, std::string_view viewer_fingerprint,
                        std::string_view host_fingerprint, std::function<void(PinEvent)> events) {
  PinGate gate;
  if (settings) gate.pin.emplace(std::move(*settings), viewer_fingerprint, host_fingerprint);
  gate.pin_passed = std::make_shared<std::atomic<bool>>(!gate.pin.has_value());
  gate.events = std::move(events);
  return gate;
}

std::optional<PinOutcome> handle_pin_message(PinGate& gate, PinMessage message,
                                             PinClock::time_point now) {
  // Before the proof this is what keeps other control messages from having an effect: they get no
  // answer.
  if (!gate.pin || std::holds_alternative<std::monostate>(message)) return std::nullopt;

  PinOutcome outcome;
  if (auto* start = std::get_if<PinStartMessage>(&message)) {
    outcome = gate.pin->on_pin_start(start->msg, now);
  } else {
    outcome.value = gate.pin->on_pin_confirm(std::get<PinConfirmMessage>(message).confirm);
  }

  auto* verdict = std::get_if<PinOutcome::Verdict>(&outcome.value);
  if (verdict == nullptr) return outcome;  // a Reply goes out as it is

  if (verdict->ok) {
    TVX_INFO(kLogTarget, "PIN accepted");
    // Set before the event goes out, so whoever handles the event already finds the gate open.
    if (gate.pin_passed) gate.pin_passed->store(true);
    if (gate.events) gate.events(PinAccepted{});
  } else {
    TVX_WARN(kLogTarget, "PIN refused: {} tries_left={}", verdict->message.value_or(""),
             verdict->tries_left);
    // A wrong PIN with tries left is answered to the viewer only; the session hears of it once
    // none remain.
    if (verdict->tries_left == 0 && gate.events) {
      gate.events(PinRefused{verdict->message.value_or(std::string(kWrongPin))});
    }
  }
  return outcome;
}

std::optional<proto::Control> handle_pin_message(PinGate& gate, proto::Control message,
                                                 PinClock::time_point now) {
  // Starts as monostate, which is what other message kinds leave in place and the call below
  // drops.
  PinMessage input;
  if (auto* start = message.get<proto::Control::PinStart>()) {
    input = PinStartMessage{std::move(start->msg)};
  } else if (auto* confirm = message.get<proto::Control::PinConfirm>()) {
    input = PinConfirmMessage{std::move(confirm->confirm)};
  }
  auto outcome = handle_pin_message(gate, std::move(input), now);
  if (!outcome) return std::nullopt;
  if (auto* reply = std::get_if<PinOutcome::Reply>(&outcome->value)) {
    return proto::Control{
        proto::Control::PinReply{std::move(reply->msg), std::move(reply->confirm)}};
  }
  auto& verdict = std::get<PinOutcome::Verdict>(outcome->value);
  return proto::Control{
      proto::Control::PinResult{verdict.ok, std::move(verdict.message), verdict.tries_left}};
}

}  // namespace tolvexan::host
