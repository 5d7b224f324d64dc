// The host's PIN rules: tries per connection, the shared lock-out log, and
// malformed or unexpected messages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/pin.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevice = "d-41c07e";
constexpr std::string_view kPin = "482913";
constexpr std::string_view kViewerFp = "sha-256 11:22:33:44";
constexpr std::string_view kHostFp = "sha-256 aa:bb:cc:dd";
const PinClock::time_point kT0 = PinClock::time_point{} + 10h;

// The viewer's two steps, built from the shared pieces.
struct TestViewer {
  // Filled by start and emptied by finish, so each finish needs a start before it.
  std::optional<session::Spake2> exchange;

  std::string start(std::string_view pin, std::string_view viewer_fp = kViewerFp) {
    // The identities must be built from the same device and fingerprints as the host's, or the
    // keys differ even with the right PIN.
    exchange.emplace(session::Spake2::start(session::Spake2Side::a, session::derive_pin_key(kDevice, pin),
                                   session::viewer_identity(viewer_fp), session::host_identity(kDevice, kHostFp)));
    return session::encode_base64(exchange->message());
  }
  // The viewer confirm, or nothing when the host does not verify.
  std::optional<std::string> finish(const PinOutcome::Reply& reply) {
    auto key = exchange->finish(*session::decode_base64(reply.msg));
    // Cleared before the result is looked at, so a failed exchange cannot be finished a second
    // time.
    exchange.reset();
    if (!key) return std::nullopt;
    const auto confirm = session::decode_base64(reply.confirm);
    // The host has to prove the key first. Only then is the viewer's own confirm made, so a
    // mismatch yields nothing to send.
    if (!confirm || !session::confirm_matches(*confirm, session::host_confirm(*key))) return std::nullopt;
    return session::encode_base64(session::viewer_confirm(*key));
  }
};

PinSettings settings(std::shared_ptr<PinFailureLog> log) {
  return {std::string(kDevice), session::SecretText(session::derive_pin_key(kDevice, kPin)), std::move(log)};
}

// Records a failure on the wrong kind of outcome and returns an empty verdict, so the comparison
// in the caller fails instead of the test reading through null.
PinOutcome::Verdict verdict(const PinOutcome& outcome) {
  auto* v = std::get_if<PinOutcome::Verdict>(&outcome.value);
  EXPECT_NE(v, nullptr) << "expected a verdict";
  return v ? *v : PinOutcome::Verdict{};
}
PinOutcome::Reply reply(const PinOutcome& outcome) {
  auto* r = std::get_if<PinOutcome::Reply>(&outcome.value);
  EXPECT_NE(r, nullptr) << "expected a reply";
  return r ? *r : PinOutcome::Reply{};
}
PinOutcome::Verdict refused(std::string_view message, std::uint32_t tries) {
  return {false, std::string(message), tries};
}

// One full attempt with `pin`; the host's verdict on the confirm.
PinOutcome::Verdict attempt(HostPin& host, std::string_view pin, PinClock::time_point now) {
  TestViewer viewer;
  const auto r = reply(host.on_pin_start(viewer.start(pin), now));
  const auto confirm = viewer.finish(r);
  EXPECT_EQ(confirm.has_value(), pin == kPin)
      << "the viewer verifies the host only with the right PIN";
  // Without a confirm to send, 32 bytes of value 9 stand in. They have the right length, so the
  // host judges them as a wrong PIN.
  return host.on_pin_confirm(confirm.value_or(session::encode_base64(std::vector<std::uint8_t>(32, 9))));
}

TEST(HostPin, RightPinFirstTry) {
  auto log = std::make_shared<PinFailureLog>();
  log->record(kT0 - 10s);  // an earlier failure stays counted
  HostPin host(settings(log), kViewerFp, kHostFp);
  TestViewer viewer;
  const auto r = reply(host.on_pin_start(viewer.start(kPin), kT0));
  EXPECT_EQ(r.msg.size(), 44u);
  EXPECT_EQ(r.confirm.size(), 44u);
  EXPECT_TRUE(host.awaiting_confirm());
  // The earlier failure plus this start. An attempt is logged as a failure before the confirm
  // arrives, so a viewer that leaves without answering is still counted.
  EXPECT_EQ(log->size(), 2u);
  const auto confirm = viewer.finish(r);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(host.on_pin_confirm(*confirm), (PinOutcome::Verdict{true, std::nullopt, 2}));
  // Success removes just the entry of this attempt; the one from ten seconds before stays.
  EXPECT_EQ(log->size(), 1u);
  EXPECT_FALSE(host.awaiting_confirm());
  EXPECT_EQ(host.on_pin_confirm(*confirm), refused(kUnexpectedMessage, 2))
      << "a confirm counts once";
}

TEST(HostPin, ThreeWrongPinsUseUpTheConnection) {
  auto log = std::make_shared<PinFailureLog>();
  HostPin host(settings(log), kViewerFp, kHostFp);
  // Each start takes one of three tries, so the verdicts count 2, 1, 0, and the last has a text of
  // its own.
  EXPECT_EQ(attempt(host, "000000", kT0), refused(kWrongPin, 2));
  EXPECT_EQ(attempt(host, "111111", kT0 + 1s), refused(kWrongPin, 1));
  EXPECT_EQ(attempt(host, "222222", kT0 + 2s), refused(kWrongPinNoTriesLeft, 0));
  EXPECT_EQ(log->size(), 3u);
  TestViewer viewer;
  // The right PIN no longer helps on this connection once the tries are used up.
  EXPECT_EQ(verdict(host.on_pin_start(viewer.start(kPin), kT0 + 3s)), refused(kNoTriesLeft, 0));
  EXPECT_EQ(log->size(), 3u) << "a start without tries is not an attempt";
}

TEST(HostPin, MalformedAndUnexpectedMessages) {
  const auto good = [] {
    TestViewer viewer;
    return *session::decode_base64(viewer.start(kPin));
  }();
  auto bytes = [&](std::vector<std::uint8_t> b) { return session::encode_base64(b); };
  // The first byte names the side. With 'B' the message claims to come from the host's side and
  // must be refused, though its length is right.
  auto from_b = good;
  from_b[0] = 'B';
  // 'A', then 1 and 31 zero bytes: side and length are both right, so the refusal has to come from
  // checking the point itself.
  std::vector<std::uint8_t> identity_point(33, 0);
  identity_point[0] = 'A';
  identity_point[1] = 1;
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<std::string> malformed = {
      session::encode_base64(good).substr(0, 43),
      bytes({good.begin(), good.end() - 1}),
      bytes(longer),
      bytes(from_b),
      bytes(identity_point),
      "not base64 at all!!!",
      "",
  };
  for (const auto& msg : malformed) {
    SCOPED_TRACE(msg);
    auto log = std::make_shared<PinFailureLog>();
    HostPin host(settings(log), kViewerFp, kHostFp);
    // A malformed start costs as much as a wrong PIN: one try of three and one entry in the log.
    // Each text gets a new host and log, so the counts do not add up over the loop.
    EXPECT_EQ(verdict(host.on_pin_start(msg, kT0)), refused(kMalformedMessage, 2));
    EXPECT_EQ(log->size(), 1u);
    EXPECT_FALSE(host.awaiting_confirm());
  }

  auto log = std::make_shared<PinFailureLog>();
  HostPin host(settings(log), kViewerFp, kHostFp);
  // No start came before, so there is nothing to confirm. The message is refused, but all three
  // tries remain and the log stays empty.
  EXPECT_EQ(host.on_pin_confirm(session::encode_base64(std::vector<std::uint8_t>(32))),
            refused(kUnexpectedMessage, 3));
  EXPECT_EQ(log->size(), 0u);

  // A confirm without its final "=" is a wrong PIN and takes no further try.
  TestViewer viewer;
  const auto confirm = viewer.finish(reply(host.on_pin_start(viewer.start(kPin), kT0)));
  ASSERT_TRUE(confirm);
  // The confirm is right but for its form. The start already took the try, so 2 are left and the
  // log keeps its single entry.
  EXPECT_EQ(host.on_pin_confirm(confirm->substr(0, 43)), refused(kWrongPin, 2));
  EXPECT_EQ(log->size(), 1u);
}

TEST(HostPin, ASecondStartReplacesTheOutstandingReply) {
  auto log = std::make_shared<PinFailureLog>();
  HostPin host(settings(log), kViewerFp, kHostFp);
  TestViewer first;
  TestViewer second;
  const auto first_reply = reply(host.on_pin_start(first.start(kPin), kT0));
  const auto second_reply = reply(host.on_pin_start(second.start(kPin), kT0 + 1s));
  // Each start is paid for, even one whose reply was never answered: 3 tries become 1, with two
  // log entries.
  EXPECT_EQ(host.tries_left(), 1u);
  EXPECT_EQ(log->size(), 2u);
  const auto stale = first.finish(first_reply);
  const auto fresh = second.finish(second_reply);
  ASSERT_TRUE(stale && fresh);
  // The first exchange is sound from the viewer's side, but the host now keeps only the key of the
  // second, so the older confirm does not match.
  EXPECT_EQ(host.on_pin_confirm(*stale), refused(kWrongPin, 1));

  // A new connection has its three tries again, while the shared log still holds the two earlier
  // entries.
  HostPin again(settings(log), kViewerFp, kHostFp);
  TestViewer a;
  TestViewer b;
  reply(again.on_pin_start(a.start(kPin), kT0 + 2s));
  const auto latest = reply(again.on_pin_start(b.start(kPin), kT0 + 3s));
  // Confirming the newest start works. The verdict shows 1 because both starts took a try.
  EXPECT_EQ(again.on_pin_confirm(*b.finish(latest)), (PinOutcome::Verdict{true, std::nullopt, 1}));
}

TEST(HostPin, LockOutAcrossConnections) {
  struct Case {
    PinClock::duration oldest_age;  // of the first of six unconfirmed attempts
    std::optional<std::uint64_t> minutes;
  };
  // The wait is 900 s less the age of the oldest entry, rounded up to whole minutes. An age of 59
  // s leaves 841 s, so 15 min; 60 s leaves 840 s, exactly 14; 899.5 s leaves half a second, shown
  // as 1.
  const std::vector<Case> cases = {
      {0s, 15},
      {59s, 15},
      {60s, 14},
      {61s, 14},
      {std::chrono::milliseconds(899'500), 1},
      {899s, 1},
      {900s, std::nullopt},  // a whole window old: pruned before counting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.oldest_age).count());
    auto log = std::make_shared<PinFailureLog>();
    const auto now = kT0 + 1h;
    // Six wrong attempts over three connections, the first at now - age.
    for (int connection = 0; connection < 3; ++connection) {
      HostPin host(settings(log), kViewerFp, kHostFp);
      for (int i = 0; i < 2; ++i) {
        // The offsets of 0 to 5 ms keep the entries in order of time. They also leave just the
        // first one a full 900 s old in the last case. The cap in the next line keeps entries from
        // lying after now.
        const auto at = now - c.oldest_age + std::chrono::milliseconds(connection * 2 + i);
        attempt(host, "999999", std::min(at, now));
      }
    }
    ASSERT_EQ(log->size(), 6u);
    HostPin host(settings(log), kViewerFp, kHostFp);
    TestViewer viewer;
    const auto outcome = host.on_pin_start(viewer.start(kPin), now);
    if (c.minutes) {
      // The log is checked before the exchange, so even the right PIN is turned away.
      EXPECT_EQ(verdict(outcome), refused(too_many_wrong_pins_text(*c.minutes), 0));
      EXPECT_EQ(host.tries_left(), 0u);
      // A start refused by the lock-out is not logged, so trying again does not make the wait
      // longer.
      EXPECT_EQ(log->size(), 6u);
      // The lock-out also took this connection's tries, so its next start gets the other text.
      EXPECT_EQ(verdict(host.on_pin_start(viewer.start(kPin), now)), refused(kNoTriesLeft, 0));
    } else {
      EXPECT_TRUE(std::holds_alternative<PinOutcome::Reply>(outcome.value));
      EXPECT_EQ(log->size(), 6u) << "one pruned, one added";
    }
  }
  EXPECT_EQ(too_many_wrong_pins_text(15),
            "Too many wrong PINs on this computer. Try again in 15 min.");
}

TEST(HostPin, FailureLogPruning) {
  PinFailureLog log;
  for (int i = 0; i < 5; ++i) log.record(kT0 + std::chrono::seconds(i));
  // Five entries are below the limit; the sixth, added next, reaches it.
  EXPECT_FALSE(log.prune_and_check(kT0 + 10s));
  log.record(kT0 + 10s);
  // The oldest entry is 10 s old, so 900 - 10 = 890 s remain.
  EXPECT_EQ(log.prune_and_check(kT0 + 10s), std::optional(890s));
  // The entries at 0 s and 1 s are 901 s and 900 s old and go. Those at 2, 3, 4 and 10 s stay,
  // which is below the limit.
  EXPECT_EQ(log.prune_and_check(kT0 + 901s), std::nullopt);  // two aged out
  EXPECT_EQ(log.size(), 4u);

  // An entry lying after `now` stops the pruning and stays.
  PinFailureLog odd;
  // Pruning goes from the front, in the order of recording. This entry stops it, so the one behind
  // it stays although it is already 1000 s old.
  odd.record(kT0 + 2000s);
  odd.record(kT0);
  EXPECT_FALSE(odd.prune_and_check(kT0 + 1000s));
  EXPECT_EQ(odd.size(), 2u);
  odd.forget_newest();
  odd.forget_newest();
  odd.forget_newest();  // empty: nothing happens
  EXPECT_EQ(odd.size(), 0u);
}

TEST(PinGate, RoutesPinMessagesAndReportsTheOutcome) {
  // Declared before the gate, whose callback keeps a reference to it and must not outlive it.
  std::vector<PinEvent> events;
  auto gate = PinGate::create(settings(std::make_shared<PinFailureLog>()), kViewerFp, kHostFp,
                              [&](PinEvent e) { events.push_back(std::move(e)); });
  EXPECT_FALSE(gate.pin_passed->load());
  EXPECT_FALSE(handle_pin_message(gate, std::monostate{}, kT0)) << "other messages are dropped";

  // Two wrong PINs, then the right one.
  for (int i = 0; i < 2; ++i) {
    TestViewer viewer;
    auto answer = handle_pin_message(gate, PinStartMessage{viewer.start("000000")}, kT0);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(viewer.finish(reply(*answer)));
    answer = handle_pin_message(
        gate, PinConfirmMessage{session::encode_base64(std::vector<std::uint8_t>(32))}, kT0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(verdict(*answer).message, std::string(kWrongPin));
  }
  // Wrong PINs are not reported while tries remain; here one is left.
  EXPECT_TRUE(events.empty());
  TestViewer viewer;
  auto answer = handle_pin_message(gate, PinStartMessage{viewer.start(kPin)}, kT0);
  ASSERT_TRUE(answer);
  const auto confirm = viewer.finish(reply(*answer));
  ASSERT_TRUE(confirm);
  answer = handle_pin_message(gate, PinConfirmMessage{*confirm}, kT0);
  ASSERT_TRUE(answer);
  // The third start took the last try, yet the right confirm still passes. Zero tries with success
  // is reported as accepted, not refused.
  EXPECT_EQ(verdict(*answer), (PinOutcome::Verdict{true, std::nullopt, 0}));
  EXPECT_TRUE(gate.pin_passed->load());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PinAccepted>(events[0]));
}

TEST(PinGate, RefusalAtZeroTriesEndsTheSession) {
  std::vector<PinEvent> events;
  auto gate = PinGate::create(settings(std::make_shared<PinFailureLog>()), kViewerFp, kHostFp,
                              [&](PinEvent e) { events.push_back(std::move(e)); });
  // Valid base64 but only three bytes, so each start is malformed and takes a try. Only the third
  // leaves zero, hence the single event.
  for (int i = 0; i < 3; ++i) handle_pin_message(gate, PinStartMessage{"AAAA"}, kT0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PinRefused>(events[0]).message, kMalformedMessage);
  auto answer = handle_pin_message(gate, PinStartMessage{"AAAA"}, kT0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(verdict(*answer), refused(kNoTriesLeft, 0));
  // Refusals at zero tries are reported each time, so the receiver of the events must cope with
  // more than one.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(gate.pin_passed->load());

  // Unexpected confirm at zero tries also ends it.
  answer = handle_pin_message(gate, PinConfirmMessage{"AAAA"}, kT0);
  EXPECT_EQ(verdict(*answer), refused(kUnexpectedMessage, 0));
  EXPECT_EQ(std::get<PinRefused>(events.back()).message, kUnexpectedMessage);
}

// Without settings there is no PIN to check: the flag is set at creation, and PIN messages get
// neither an answer nor an event.
TEST(PinGate, WithoutSettingsTheGateIsOpenAndSilent) {
  int events = 0;
  auto gate = PinGate::create(std::nullopt, kViewerFp, kHostFp, [&](PinEvent) { ++events; });
  EXPECT_TRUE(gate.pin_passed->load());
  EXPECT_FALSE(handle_pin_message(gate, PinStartMessage{"AAAA"}, kT0));
  EXPECT_FALSE(handle_pin_message(gate, PinConfirmMessage{"AAAA"}, kT0));
  EXPECT_EQ(events, 0);
}

TEST(PinGate, SpeaksControlMessages) {
  auto gate = PinGate::create(settings(std::make_shared<PinFailureLog>()), kViewerFp, kHostFp,
                              [](PinEvent) {});
  // Goes through the JSON text in both directions, so the wire names and the fields left out are
  // checked along with the gate.
  auto send = [&](const std::string& json) -> std::optional<std::string> {
    auto message = proto::Control::from_json(json);
    EXPECT_TRUE(message) << json;
    if (!message) return std::nullopt;
    auto answer = handle_pin_message(gate, std::move(*message), kT0);
    return answer ? std::optional(answer->to_json()) : std::nullopt;
  };
  EXPECT_EQ(send(R"({"t":"key","code":"KeyA","down":true})"), std::nullopt);
  // This kind is what the host sends; coming from the viewer it gets no answer.
  EXPECT_EQ(send(R"({"t":"pin_result","ok":true})"), std::nullopt);
  EXPECT_EQ(send(R"({"t":"pin_confirm","confirm":"AAAA"})"),
            R"({"t":"pin_result","ok":false,"message":"Unexpected message.","tries_left":3})");

  TestViewer viewer;
  auto answer =
      handle_pin_message(gate, proto::Control{proto::Control::PinStart{viewer.start(kPin)}}, kT0);
  ASSERT_TRUE(answer);
  auto* pin_reply = answer->get<proto::Control::PinReply>();
  ASSERT_NE(pin_reply, nullptr);
  // The fields are put back into the reply type that the viewer helper takes, so the same steps
  // serve both message forms.
  const auto confirm = viewer.finish({pin_reply->msg, pin_reply->confirm});
  ASSERT_TRUE(confirm);
  // Base64 text has no character that JSON needs escaped, so it can be joined in directly. The
  // answer has no message field on success.
  EXPECT_EQ(send(R"({"t":"pin_confirm","confirm":")" + *confirm + R"("})"),
            R"({"t":"pin_result","ok":true,"tries_left":2})");
  EXPECT_TRUE(gate.pin_passed->load());
}

}  // namespace
}  // namespace tolvexan::host
