// The session's PIN exchange against the host's side of the proof.
#include <gtest/gtest.h>

#include <chrono>

#include "host/pin.hpp"
#include "viewer/pin_exchange.hpp"

namespace tolvexan::viewer {
namespace {

using namespace std::chrono_literals;
using C = proto::Control;

constexpr std::string_view kDevice = "d-42";
constexpr std::string_view kPin = "246810";
// The two descriptions and the fingerprints given to the host differ in letter case on purpose:
// upper-case hex here, an upper-case algorithm name in the answer, all lower case in make_host.
// The right PIN verifies only if both sides bring them to the same form before computing proofs.
const std::optional<std::string> kOffer = std::string("v=0\r\na=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF\r\n");
const std::optional<std::string> kAnswer = std::string("v=0\r\na=fingerprint:SHA-256 FE:DC:BA:98\r\n");
// A fixed instant, passed for each start, so no time goes by between attempts and the tests don't
// depend on the real clock.
const host::PinClock::time_point kNow = host::PinClock::time_point{} + 5h;

// Each call gets a new failure log, so wrong tries counted in one test can't use up those of
// another. The host is given a key derived from the device and the PIN, then the offer's
// fingerprint and the answer's, in that order.
host::HostPin make_host() {
  return host::HostPin({std::string(kDevice), session::SecretText(session::derive_pin_key(kDevice, kPin)),
                        std::make_shared<host::PinFailureLog>()},
                       "sha-256 01:23:45:67:89:ab:cd:ef", "sha-256 fe:dc:ba:98");
}

// The reference points into the step's own message. A temporary step lives until the end of the
// full expression, so callers read msg within that expression and don't keep the reference. A step
// of another kind makes std::get throw, which fails the test.
const C::PinStart& start_of(const ViewerPinExchange::Step& step) {
  return *std::get<ViewerPinExchange::Send>(step).message.get<C::PinStart>();
}

// A fatal assertion needs a function returning void, so a wrong outcome is recorded as a failure
// and an empty reply lets the caller go on.
C::PinReply reply_of(const host::PinOutcome& outcome) {
  const auto* r = std::get_if<host::PinOutcome::Reply>(&outcome.value);
  EXPECT_NE(r, nullptr);
  return r ? C::PinReply{r->msg, r->confirm} : C::PinReply{};
}

C::PinResult result_of(const host::PinOutcome::Verdict& v) { return C::PinResult{v.ok, v.message, v.tries_left}; }

TEST(ViewerPinExchange, PromptsOnceForTheHostsRequests) {
  ViewerPinExchange pin{std::string(kDevice)};
  EXPECT_TRUE(pin.on_pin_required());
  EXPECT_FALSE(pin.on_pin_required());
  EXPECT_FALSE(pin.on_pin_required());
}

TEST(ViewerPinExchange, TypedPinsRefusedLocallyOrWithoutFingerprints) {
  ViewerPinExchange pin{std::string(kDevice)};
  // One digit under the minimum, one over the maximum, and a text of allowed length (7) that fails
  // only for its space.
  for (std::string_view bad : {"12345", "1234567890123", "123 456"}) {
    auto step = pin.on_typed(bad, kOffer, kAnswer);
    ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::Prompt>(step)) << bad;
    EXPECT_EQ(std::get<ViewerPinExchange::Prompt>(step).error, "The PIN has 6 to 12 digits.");
  }
  // With no answer yet there is nothing to tell the user, so no prompt comes; an answer that is
  // there but has no fingerprint line does give an error.
  EXPECT_TRUE(std::holds_alternative<ViewerPinExchange::Nothing>(pin.on_typed(kPin, kOffer, std::nullopt)));
  auto no_line = pin.on_typed(kPin, kOffer, std::string("v=0\r\n"));
  ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::Prompt>(no_line));
  EXPECT_EQ(std::get<ViewerPinExchange::Prompt>(no_line).error, "No fingerprint in the connection.");
  for (std::string_view ok : {"000000", "123456789012"}) {
    EXPECT_EQ(start_of(pin.on_typed(ok, kOffer, kAnswer)).msg.size(), 44u) << ok;
  }
}

TEST(ViewerPinExchange, RightPinPassesAndSpentRepliesAreIgnored) {
  auto host = make_host();
  ViewerPinExchange pin{std::string(kDevice)};
  EXPECT_FALSE(pin.on_reply(C::PinReply{"x", "y"})) << "no attempt yet";
  const auto reply = reply_of(host.on_pin_start(start_of(pin.on_typed(kPin, kOffer, kAnswer)).msg, kNow));
  auto confirm = pin.on_reply(reply);
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(pin.host_verified());
  EXPECT_FALSE(pin.on_reply(reply)) << "a second reply for the same start";
  auto verdict = pin.on_result(result_of(host.on_pin_confirm(confirm->get<C::PinConfirm>()->confirm)));
  EXPECT_TRUE(std::holds_alternative<ViewerPinExchange::Passed>(verdict));
}

TEST(ViewerPinExchange, WrongPinPromptsWithTriesLeftThenEnds) {
  auto host = make_host();
  ViewerPinExchange pin{std::string(kDevice)};
  const std::vector<std::string> expected = {"Wrong PIN. 2 tries left.", "Wrong PIN. 1 try left."};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto reply = reply_of(host.on_pin_start(start_of(pin.on_typed("135790", kOffer, kAnswer)).msg, kNow));
    auto confirm = pin.on_reply(reply);
    ASSERT_TRUE(confirm);
    // With the wrong PIN the host's proof doesn't verify, yet on_reply still returns a
    // confirmation: sending it is how the host learns of the failed try and counts it down.
    EXPECT_FALSE(pin.host_verified());
    EXPECT_EQ(confirm->get<C::PinConfirm>()->confirm.size(), 44u);
    auto verdict = pin.on_result(result_of(host.on_pin_confirm(confirm->get<C::PinConfirm>()->confirm)));
    if (attempt < 2) {
      ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::Prompt>(verdict));
      EXPECT_EQ(std::get<ViewerPinExchange::Prompt>(verdict).error, expected[attempt]);
    } else {
      ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::End>(verdict));
      EXPECT_FALSE(std::get<ViewerPinExchange::End>(verdict).reason.empty());
    }
  }
  // Without a message from the host the viewer falls back to its own text, and zero tries left
  // ends the session instead of prompting.
  auto last = pin.on_result(C::PinResult{false, std::nullopt, 0});
  EXPECT_EQ(std::get<ViewerPinExchange::End>(last).reason, "Wrong PIN.");
}

TEST(ViewerPinExchange, SuccessWithoutAVerifiedReplyEnds) {
  constexpr std::string_view kMiddle =
      "Could not verify the other computer. Someone may be in the middle; do not use this connection.";
  ViewerPinExchange pin{std::string(kDevice)};
  auto no_reply = pin.on_result(C::PinResult{true, std::nullopt, 0});
  EXPECT_EQ(std::get<ViewerPinExchange::End>(no_reply).reason, kMiddle);

  // An attempt that verified, then refused by the host; the next attempt
  // gets a success before any reply of its own: that must not pass.
  auto host = make_host();
  const auto reply = reply_of(host.on_pin_start(start_of(pin.on_typed(kPin, kOffer, kAnswer)).msg, kNow));
  ASSERT_TRUE(pin.on_reply(reply));
  ASSERT_TRUE(pin.host_verified());
  // This refusal is made by hand and the real confirmation is dropped. Two tries left keep the
  // exchange open, so the next attempt starts on an object that had already verified a host.
  auto refused = pin.on_result(C::PinResult{false, std::nullopt, 2});
  ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::Prompt>(refused));
  (void)pin.on_typed(kPin, kOffer, kAnswer);
  auto verdict = pin.on_result(C::PinResult{true, std::nullopt, 0});
  ASSERT_TRUE(std::holds_alternative<ViewerPinExchange::End>(verdict));
  EXPECT_EQ(std::get<ViewerPinExchange::End>(verdict).reason, kMiddle);
}

}  // namespace
}  // namespace tolvexan::viewer
