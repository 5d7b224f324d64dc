// Our host peer against an in-process viewer peer on 127.0.0.1: the answer,
// the held candidates, the greeting, the PIN proof over the real DTLS
// fingerprints, the terminal refusal and the peer ids of the events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/peer.hpp"
#include "host/terminal.hpp"
#include "peer_link.hpp"
#include "proto/shell.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using C = proto::Control;

using testing::Collected;
using testing::Link;
constexpr std::string_view kDevice = testing::kLinkDevice;
constexpr std::string_view kPin = "135790";

// Googletest builds a new fixture for each test, so the event channel and the failure log start
// empty every time.
class HostPeerTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the suite's first test. The final 0 means a value already in the
  // environment is kept.
  static void SetUpTestSuite() { setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 0); }

  // Declared first and therefore destroyed last, after the channel ends and the log. A test's Link
  // objects are locals of its body and are gone before any of these members.
  base::Runtime rt{4};
  PeerEventSender events_tx;
  base::Receiver<PeerEvent> events_rx;
  std::shared_ptr<PinFailureLog> failures = std::make_shared<PinFailureLog>();

  // Each Link is given this one sender, so the events of several peers arrive mixed in `events_rx`
  // and only their `peer` id tells them apart.
  HostPeerTest() {
    auto [tx, rx] = base::unbounded_channel<PeerEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  // Passes on the fixture's own log, which lets a test fill it beforehand or read its size
  // afterwards.
  PinSettings pin_settings() {
    return {std::string(kDevice), session::SecretText(session::derive_pin_key(kDevice, kPin)), failures};
  }

  // Comes back empty when no event arrives within the limit, which is what ends the `while` loops
  // below.
  std::optional<PeerEvent> next_event(std::chrono::milliseconds limit = 10s) { return events_rx.recv_blocking(limit); }
};

TEST_F(HostPeerTest, SupportSessionWithoutVideoIsGreetedWithAbilities) {
  Link link(rt, events_tx);
  ASSERT_TRUE(link.connect(link.args()));
  EXPECT_EQ(link.next().value(), C(C::Abilities{false}));
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->peer, link.host->id);
  EXPECT_TRUE(std::holds_alternative<PeerConnected>(event->event));
  EXPECT_EQ(link.host->tasks.size(), 1u) << "no video: the dispatcher only";
  EXPECT_FALSE(sdp_has_video(link.host->answer));
  link.close();
  // The answer went out before every candidate.
  ASSERT_FALSE(link.seen_signals.empty());
  EXPECT_NE(link.seen_signals.front().get<proto::Signal::Answer>(), nullptr);
  std::size_t candidates = 0;
  for (const auto& s : link.seen_signals) candidates += s.get<proto::Signal::Candidate>() != nullptr;
  EXPECT_GE(candidates, 2u) << "at least one candidate and the end marker";
}

TEST_F(HostPeerTest, RemoteAccessPinOverTheConnectionsFingerprints) {
  Link link(rt, events_tx);
  auto a = link.args();
  a.pin = pin_settings();
  // Shows up as the true in the Abilities expected below; the support session, which leaves this
  // alone, expects false.
  a.terminal_allowed = true;
  ASSERT_TRUE(link.connect(std::move(a)));
  EXPECT_EQ(link.next().value(), C(C::PinRequired{std::string(kDevice)}));
  EXPECT_EQ(link.prove("000000"), (C::PinResult{false, "Wrong PIN.", 2}));
  // The last number falls with a correct attempt too: 2 after the wrong PIN, then 1 after the
  // right one.
  EXPECT_EQ(link.prove(kPin), (C::PinResult{true, std::nullopt, 1}));
  // No video: abilities alone follow.
  EXPECT_EQ(link.next().value(), C(C::Abilities{true}));
  std::vector<std::size_t> kinds;
  // `try_recv` does not wait, so both events must be queued by the time the abilities have been
  // read.
  while (auto e = events_rx.try_recv()) {
    EXPECT_EQ(e->peer, link.host->id);
    kinds.push_back(e->event.index());
  }
  // The numbers are positions in the event variant, so reordering its alternatives changes them.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 3})) << "connected, then the PIN accepted";
  EXPECT_EQ(failures->size(), 1u) << "the wrong attempt stays counted";
}

TEST_F(HostPeerTest, LockedOutComputerRefusesAtOnce) {
  // Filled before the peer exists: it has seen no attempt itself, yet its first proof is refused
  // although the PIN is right.
  for (int i = 0; i < 6; ++i) failures->record(PinClock::now());
  Link link(rt, events_tx);
  auto a = link.args();
  a.pin = pin_settings();
  ASSERT_TRUE(link.connect(std::move(a)));
  EXPECT_EQ(link.next().value(), C(C::PinRequired{std::string(kDevice)}));
  EXPECT_EQ(link.prove(kPin), (C::PinResult{false, too_many_wrong_pins_text(15), 0}));
  std::optional<PeerEvent> refused;
  // Passes over other events, such as the connection, until the refusal comes. With none, the wait
  // runs out and the assertion after the loop fails.
  while (auto e = next_event()) {
    if (std::holds_alternative<PeerPinRefused>(e->event)) {
      refused = e;
      break;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->peer, link.host->id);
  EXPECT_EQ(std::get<PeerPinRefused>(refused->event).message, too_many_wrong_pins_text(15));
}

TEST_F(HostPeerTest, ShellChannelIsRefusedWithItsReason) {
  Link link(rt, events_tx);
  ASSERT_TRUE(link.connect(link.args(), {"control", "shell"}));
  auto shell = link.channel(1);
  auto replies = std::make_shared<Collected>();
  auto [tx, rx] = base::unbounded_channel<std::string>();
  replies->messages = std::move(tx);
  // Set before anything is sent, so that the reply cannot arrive ahead of its handler.
  shell->set_handler(replies);
  // Bounds the polling below. Running out of time is not a failure in itself; the test carries on
  // and depends on the reply check.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!shell->is_open() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  shell->send_text(R"({"t":"open","cols":80,"rows":24})");
  auto reply = rx.recv_blocking(10s);
  ASSERT_TRUE(reply);
  // Compared as JSON text, so field order and spelling count too.
  EXPECT_EQ(*reply, proto::Shell(proto::Shell::Exit{std::nullopt, kTerminalOff}).to_json());
}

TEST_F(HostPeerTest, APeersLateEventsNameItNotTheNextOne) {
  Link first(rt, events_tx);
  ASSERT_TRUE(first.connect(first.args()));
  // Copied before the close, for comparison with the events read later.
  const auto first_id = first.host->id;
  first.close();  // its "closed" may arrive while the next viewer connects

  Link second(rt, events_tx);
  auto a = second.args();
  a.pin = pin_settings();
  ASSERT_TRUE(second.connect(std::move(a)));
  EXPECT_EQ(second.next().value(), C(C::PinRequired{std::string(kDevice)}));
  EXPECT_EQ(second.prove(kPin), (C::PinResult{true, std::nullopt, 2}));
  const auto second_id = second.host->id;
  EXPECT_NE(first_id, second_id);

  std::vector<std::size_t> of_first, of_second;
  // Ends after half a second without an event; each arrival starts the wait again.
  while (auto e = next_event(500ms)) {
    ASSERT_TRUE(e->peer == first_id || e->peer == second_id) << e->peer;
    (e->peer == first_id ? of_first : of_second).push_back(e->event.index());
  }
  EXPECT_EQ(of_second, (std::vector<std::size_t>{0, 3})) << "connected and PIN accepted, nothing of the first";
  ASSERT_FALSE(of_first.empty());
  // Only the first event is fixed, since what follows it, such as a late close, is left open.
  EXPECT_EQ(of_first.front(), 0u);
}

TEST_F(HostPeerTest, AnOfferThatDoesNotParseFails) {
  Link link(rt, events_tx);
  auto a = link.args();
  a.offer_sdp = "not sdp";
  // Calls the creation directly instead of going through `connect`, so the error has to come from
  // its own result.
  auto peer = rt.block_on(create_host_peer(std::move(a)));
  EXPECT_FALSE(peer.ok());
}

}  // namespace
}  // namespace tolvexan::host
