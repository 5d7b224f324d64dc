/*
 * Checks the host's helpers for addresses, names, waits and error texts, then runs whole
 * conversations with the signalling server without a network. The Conversation fixture starts
 * run_conversation on its own runtime and plays everyone around it: server signals go in through
 * inbound_, replies come out of outgoing_, and events for the host's own side come out of events_.
 * Peers come from FakePeers, which logs what is done to them and keeps their arguments, so that a
 * test can send peer events back. Both outputs are queues, so a test reads off earlier messages
 * before the one it is after.
 */
#include "host/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "session/thread_channel.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using proto::Signal;

// Trailing slashes go before /ws/host is added, a base path stays, and http becomes ws as https
// becomes wss. The scheme is matched in lower case only, and an address with nothing after the
// scheme is refused.
TEST(SignallingUrl, KeepsTheBasePathAndRefusesOtherSchemes) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://h:8443//", "wss://h:8443/ws/host"},
      {"http://h/base/", "ws://h/base/ws/host"},
      {"https://h", "wss://h/ws/host"},
      {"HTTPS://h", ""},
      {"ftp://h", ""},
      {"h", ""},
      {"", ""},
      {"///", ""},
      {"https://", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    auto url = signalling_url(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(url.ok()) << c.in;
      EXPECT_EQ(url.error().message(), kBadServerUrl) << c.in;
    } else {
      ASSERT_TRUE(url.ok()) << c.in;
      EXPECT_EQ(*url, c.out);
    }
  }
}

// Here nullopt means that it connected, and an error comes back as a plain value for the test to
// look into. The strings are taken by value so that they live in the coroutine's frame and not in
// the caller's temporaries.
base::Task<std::optional<Error>> connect_error(std::string server, std::string token) {
  auto r = co_await connect_host_signalling(std::move(server), std::move(token));
  if (r.ok()) co_return std::nullopt;
  co_return r.error();
}

TEST(SignallingConnection, RefusesATokenUnfitForAHeaderBeforeConnecting) {
  base::Runtime runtime(1);
  // Port 9 of loopback: nothing listens, but no attempt may be made anyway.
  auto r = runtime.block_on(connect_error("http://127.0.0.1:9", "tok\nen"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "failed to parse header value");
  EXPECT_TRUE(r->is("other"));
  auto bad = runtime.block_on(connect_error("ftp://h", "token"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message(), kBadServerUrl);
}

TEST(ComputerName, TakesTolvexanNameAsItIs) {
  ::setenv("TOLVEXAN_NAME", "  Ann's PC ", 1);
  EXPECT_EQ(computer_name(), "  Ann's PC ");
  ::setenv("TOLVEXAN_NAME", "", 1);
  // A variable set to nothing still counts as set. Only unsetting it brings in the fallback, which
  // must not be empty.
  EXPECT_EQ(computer_name(), "");
  ::unsetenv("TOLVEXAN_NAME");
  EXPECT_FALSE(computer_name().empty());
  EXPECT_EQ(os_name(), "Windows");
  EXPECT_EQ(os_display_name("macos"), "macOS");
  EXPECT_EQ(os_display_name("linux"), "Linux");
}

TEST(Watchdog, CountsOnlyMoreThanTheLimit) {
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_FALSE(server_went_silent(t0, t0 + 45s));
  // The limit itself still passes; one nanosecond more does not.
  EXPECT_TRUE(server_went_silent(t0, t0 + 45s + 1ns));
  EXPECT_FALSE(server_went_silent(t0, t0 + 10s));
}

TEST(Backoff, DoublesToSixtySecondsAndStartsOverAfterAConnection) {
  Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(static_cast<long>(b.next().count()));
  // Each wait is twice the one before, held at 60: after 32 comes 60 and not 64.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  b.reset();
  EXPECT_EQ(b.next(), 1s);
  // While another copy holds the computer the waits stay short, and grow
  // on from there when the network fails after.
  b.reset();
  waits.clear();
  for (int i = 0; i < 6; ++i) waits.push_back(static_cast<long>(b.next().count()));
  for (int i = 0; i < 3; ++i) waits.push_back(static_cast<long>(b.next(kHeldRetry).count()));
  for (int i = 0; i < 3; ++i) waits.push_back(static_cast<long>(b.next().count()));
  // next(kHeldRetry) gives 5 s however far the waits had grown, and that 5 becomes the new base
  // for doubling. So 32 is followed by 5, 5, 5 and then by 10, 20, 40.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 5, 5, 5, 10, 20, 40}));
}

TEST(HostEnds, ReasonOrSessionEnded) {
  // Only a missing reason gets the standard sentence. An empty one counts as given and is passed
  // on as it is.
  EXPECT_EQ(reason_or_session_ended(std::nullopt), "The session ended.");
  EXPECT_EQ(reason_or_session_ended(std::string()), "");
  EXPECT_EQ(reason_or_session_ended(std::string("Bye now.")), "Bye now.");
  EXPECT_EQ(bye_with_reason("s1", "x").to_json(), R"({"type":"bye","session":"s1","reason":"x"})");
}

TEST(HostRest, ErrorTextIsTheErrorsTextOrTheStatusNeverTheBody) {
  // A long error in escapes, as a server in trouble sends it.
  std::string long_error;
  std::string escaped;
  // Each round adds six characters to the text but 31 bytes to the body, 1240 bytes in the end. If
  // the body were cut short before parsing, the JSON would break and the status would come out in
  // place of the text.
  for (int i = 0; i < 40; ++i) {
    long_error += "\u041e\u0442\u043a\u0430\u0437 ";
    escaped += "\\u041e\\u0442\\u043a\\u0430\\u0437 ";
  }
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // Only a JSON body with an error key supplies the text. An empty body, HTML or JSON without that
  // key gives the status code and its standard name, or a placeholder when the code has none.
  const Case cases[] = {
      {410, R"({"error":"gone"})", "gone"},
      {503, "{\"error\": \"" + escaped + "\"}", long_error},
      {500, "", "500 Internal Server Error"},
      {502, "<html><body>Bad gateway</body></html>", "502 Bad Gateway"},
      {400, R"({"message":"no error key"})", "400 Bad Request"},
      {799, "", "799 <unknown status code>"},
  };
  for (const Case& c : cases) {
    const base::net::HttpReply reply{c.status, "", c.body};
    EXPECT_EQ(reply_text(reply), c.text) << c.body;
    EXPECT_EQ(api_error_text(reply).message(), "the server said: " + c.text) << c.body;
  }
}

// ---- the conversation, with peers that the test stands in for ----

struct FakePeers {
  // The conversation runs on the runtime's threads while the test reads from its own, so the log
  // is only touched under this lock.
  std::mutex mutex;
  std::vector<std::string> log;  // "create", "candidate:<text>", "release", "close:<id>"
  // Holds the peer_events sender of the latest peer, through which a test plays that peer's part.
  // Tests look here only after an answer has come out, when create has finished.
  std::optional<HostPeerArgs> last_args;
  std::optional<Error> create_error;
  std::optional<Error> capture_error;
  // Kept so that the receiving ends outlive the spawn_input call that made them.
  std::vector<session::ThreadReceiver<InputEvent>> inputs;
  // The first peer is 100 and the next 101. Tests count on both, and use 99 as an id that no peer
  // has.
  std::uint64_t next_id = 100;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// The shared_ptr is taken by value, here and in the two coroutines below, so that the frame keeps
// the state alive until the task ends.
base::Task<Result<std::unique_ptr<HostPeer>>> fake_create(std::shared_ptr<FakePeers> f, HostPeerArgs args) {
  // Must come before the lock is taken: note() locks the same mutex, and a std::mutex cannot be
  // locked twice by one thread.
  f->note("create");
  std::lock_guard lock(f->mutex);
  if (f->create_error) co_return *f->create_error;
  auto peer = std::make_unique<HostPeer>();
  peer->id = f->next_id++;
  peer->answer = "answer-sdp";
  f->last_args = std::move(args);
  co_return peer;
}

base::Task<void> fake_add(std::shared_ptr<FakePeers> f, std::optional<proto::IceCandidate> c) {
  // A missing candidate means that no more will follow, and is logged as "end".
  f->note("candidate:" + (c ? c->candidate : std::string("end")));
  co_return;
}

base::Task<void> fake_close(std::shared_ptr<FakePeers> f, std::unique_ptr<HostPeer> peer) {
  f->note("close:" + std::to_string(peer->id));
  co_return;
}

PeerOps fake_ops(std::shared_ptr<FakePeers> f) {
  PeerOps ops;
  ops.create = [f](HostPeerArgs a) { return fake_create(f, std::move(a)); };
  ops.add_remote_candidate = [f](HostPeer&, std::optional<proto::IceCandidate> c) {
    return fake_add(f, std::move(c));
  };
  ops.release_held_candidates = [f](HostPeer&) { f->note("release"); };
  ops.close = [f](std::unique_ptr<HostPeer> p) { return fake_close(f, std::move(p)); };
  ops.has_video = [](std::string_view sdp) { return sdp.find("m=video") != std::string_view::npos; };
  ops.spawn_input = [f](std::optional<RecorderHandles>) -> Result<InputSender> {
    auto [tx, rx] = session::thread_channel<InputEvent>();
    std::lock_guard lock(f->mutex);
    f->inputs.push_back(std::move(rx));
    // tx is a structured binding, which a return statement does not move by itself.
    return std::move(tx);
  };
  ops.start_capture = [f](const CaptureSource& s, bool) -> Result<std::shared_ptr<ScreenCapture>> {
    std::lock_guard lock(f->mutex);
    if (f->capture_error) return *f->capture_error;
    return std::make_shared<ScreenCapture>(s);
  };
  ops.unstarted_capture = [](const CaptureSource& s) { return std::make_shared<ScreenCapture>(s); };
  return ops;
}

// Reads the flag when the task runs, not when the approval function is built.
base::Task<bool> answer_with(std::shared_ptr<std::atomic<bool>> answer) { co_return answer->load(); }

class Conversation : public ::testing::Test {
 protected:
  // Makes the channels, keeps the test's end of each and hands the others to run_conversation.
  // peers_ and screen_ are copied into the arguments, so a test that replaces them must do so
  // before this call. Another call after end() begins a fresh conversation with fresh channels.
  void start(bool remote, ConversationTiming timing = {}) {
    auto in = base::unbounded_channel<InboundItem>();
    auto out = base::unbounded_channel<Signal>();
    auto ev = base::unbounded_channel<HostEvent>();
    auto dc = base::unbounded_channel<base::Unit>();
    inbound_ = std::move(in.first);
    outgoing_ = std::move(out.second);
    events_ = std::move(ev.second);
    disconnect_ = std::move(dc.first);
    SessionArgs args;
    auto config = std::make_shared<HostConfig>();
    config->name = "PC";
    config->os = "Windows";
    config->capture = CaptureSource::synthetic(64, 48, 30);
    args.config = config;
    auto answer = allow_;
    // The lambda calls a separate coroutine instead of being one. The captures of a coroutine
    // lambda stay in the lambda object, so the task would depend on that object living long
    // enough.
    args.approval = std::make_shared<const std::function<base::Task<bool>(proto::Person)>>(
        [answer](proto::Person) { return answer_with(answer); });
    args.events = std::move(ev.first);
    args.stop = stop_;
    // The PIN and the disconnect channel are all that sets remote mode apart here; without them
    // the conversation runs in support mode.
    if (remote) {
      PinSettings pin;
      pin.device = "d1";
      pin.failures = std::make_shared<PinFailureLog>();
      args.pin = pin;
      args.disconnect = std::make_shared<DisconnectReceiver>(std::move(dc.second));
    }
    args.peers = fake_ops(peers_);
    args.timing = timing;
    args.screen = screen_;
    run_ = runtime_.spawn(run_conversation(std::move(in.second), std::move(out.first), std::move(args)));
  }

  // Signals go in as JSON text, so the conversation's own parsing is exercised too.
  void server_sends(const Signal& s) { inbound_.send(InboundItem(inbound::Text{s.to_json()})); }
  std::string next_out() {
    // The time limit turns a missing message into a readable mismatch instead of a hang.
    // next_event() does the same.
    auto s = outgoing_.recv_blocking(5s);
    return s ? s->to_json() : std::string("(nothing)");
  }
  HostEvent next_event() {
    auto e = events_.recv_blocking(5s);
    return e ? *e : HostEvent{HostEvent::Offline{"(nothing)"}};
  }
  HostSessionEnd end() {
    // Asked before joining, as join_blocking() alone would wait for good on a conversation that
    // does not end.
    if (!run_.wait_blocking_for(5s)) return HostSessionEnd{HostSessionEnd::Failed{"(still running)"}};
    return *run_.join_blocking();
  }
  void connect_request(const std::string& session) {
    server_sends(Signal::ConnectRequest{session, proto::Person{"ann@example.com", "Ann"}, {}});
  }

  // Declared first and so destroyed last, after the channel ends and the task handle below.
  base::Runtime runtime_{2};
  std::shared_ptr<FakePeers> peers_ = std::make_shared<FakePeers>();
  std::shared_ptr<std::atomic<bool>> allow_ = std::make_shared<std::atomic<bool>>(true);
  base::CancellationToken stop_;
  base::UnboundedSender<InboundItem> inbound_;
  base::Receiver<Signal> outgoing_;
  base::Receiver<HostEvent> events_;
  base::UnboundedSender<base::Unit> disconnect_;
  base::JoinHandle<HostSessionEnd> run_;
  std::shared_ptr<ScreenPresence> screen_ = std::make_shared<ScreenPresence>();
};

// Just enough SDP to tell the two offers apart: has_video in fake_ops looks for m=video, which
// kDataOffer lacks.
const std::string kVideoOffer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
const std::string kDataOffer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

TEST_F(Conversation, WelcomeAndHostName) {
  start(false);
  server_sends(Signal::Welcome{std::string("123456789012"), std::nullopt});
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Code{"123456789012", 0}}));
  // This is the name already in the config, so it causes no event and the next one is for Kitchen.
  server_sends(Signal::HostName{"PC"});
  server_sends(Signal::HostName{"Kitchen"});
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::HostName{"Kitchen"}}));
  // Text that is no signal is skipped: the end reported below is that of the closed connection.
  inbound_.send(InboundItem(inbound::Text{"not a signal"}));
  inbound_.send(InboundItem(inbound::Closed{}));
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Failed{"Lost the connection to the server."}}));
}

TEST_F(Conversation, AcceptsAnswersAfterHeldCandidatesAndTurnsOthersAwayAsBusy) {
  start(false);
  connect_request("s1");
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::ConnectRequest{{"ann@example.com", "Ann"}}}));
  EXPECT_EQ(next_out(), R"({"type":"accept","session":"s1"})");
  // One viewer at a time: s2 is declined and causes no event, since the next one read is
  // Connecting for s1.
  connect_request("s2");
  EXPECT_EQ(next_out(), R"({"type":"decline","session":"s2","reason":"busy"})");
  // There is no peer before the offer, so candidates for s1 are held, the end marker among them.
  // The one for s9 matches no session and is dropped.
  server_sends(Signal::Candidate{"s1", proto::IceCandidate{"c1", std::string("0"), 0, std::nullopt}});
  server_sends(Signal::Candidate{"s9", proto::IceCandidate{"other", std::nullopt, std::nullopt, std::nullopt}});
  server_sends(Signal::Candidate{"s1", std::nullopt});
  server_sends(Signal::Offer{"s1", kVideoOffer});
  server_sends(Signal::Offer{"s1", kVideoOffer});  // a second offer: ignored
  EXPECT_EQ(next_out(), R"({"type":"answer","session":"s1","sdp":"answer-sdp"})");
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Connecting{{"ann@example.com", "Ann"}}}));
  server_sends(Signal::Candidate{"s1", proto::IceCandidate{"c2", std::string("0"), 0, std::nullopt}});
  server_sends(Signal::Bye{"s1", std::string("Helper left.")});
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"Helper left."}}));
  // The held candidates go in first, in the order they came. c2 was sent after the answer and goes
  // straight to the peer. A single "create" shows that the second offer made no second peer.
  EXPECT_EQ(peers_->seen(),
            (std::vector<std::string>{"create", "candidate:c1", "candidate:end", "release", "candidate:c2",
                                      "close:100"}));
  ASSERT_TRUE(peers_->last_args);
  EXPECT_EQ(peers_->last_args->session_id, "s1");
  EXPECT_EQ(peers_->last_args->computer_name, "PC");
  EXPECT_TRUE(peers_->last_args->video_wanted);
  EXPECT_FALSE(peers_->last_args->terminal_allowed);
  EXPECT_FALSE(peers_->last_args->pin.has_value());
}

TEST_F(Conversation, PeerEventsOfAnotherPeerAreDropped) {
  start(false);
  connect_request("s1");
  // These four calls read off the request, the accept, the answer and the Connecting event, so
  // that what follows is caused by the peer events.
  next_event();
  next_out();
  server_sends(Signal::Offer{"s1", kVideoOffer});
  next_out();
  next_event();
  ASSERT_TRUE(peers_->last_args);
  peers_->last_args->peer_events.send(PeerEvent{99, PeerConnected{}});
  peers_->last_args->peer_events.send(PeerEvent{100, PeerConnected{}});
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Connected{{"ann@example.com", "Ann"}}}));
  // The link dropped and came back: the same helper is not announced again.
  peers_->last_args->peer_events.send(PeerEvent{100, PeerConnected{}});
  peers_->last_args->peer_events.send(PeerEvent{100, PeerFailed{}});
  EXPECT_EQ(next_out(), R"({"type":"bye","session":"s1","reason":"The connection failed."})");
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"The connection failed."}}));
  // This is next_event()'s marker for silence: three PeerConnected messages led to a single
  // Connected event.
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Offline{"(nothing)"}}));
}

TEST_F(Conversation, HeldCandidatesStopAt256) {
  start(false);
  connect_request("s1");
  next_out();
  for (int i = 0; i < 300; ++i) {
    server_sends(Signal::Candidate{"s1", proto::IceCandidate{"c" + std::to_string(i), std::nullopt, 0, std::nullopt}});
  }
  server_sends(Signal::Offer{"s1", kVideoOffer});
  next_out();
  // Ends the conversation, so that the log no longer changes when it is read.
  stop_.cancel();
  end();
  auto seen = peers_->seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& l) { return l.rfind("candidate:", 0) == 0; }), 256);
  // Entry 0 is "create", so c0 to c255 fill entries 1 to 256. The first 256 are kept and the 44
  // after them dropped.
  EXPECT_EQ(seen[256], "candidate:c255");
}

TEST_F(Conversation, RefusalDeclinesWithoutReason) {
  allow_->store(false);
  start(false);
  connect_request("s1");
  // A refusal by the person carries no reason field, while the busy one above does. In support
  // mode it also ends the conversation.
  EXPECT_EQ(next_out(), R"({"type":"decline","session":"s1"})");
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"You declined the connection."}}));
}

TEST_F(Conversation, StopSaysGoodbyeByTheViewersState) {
  start(false);
  connect_request("s1");
  next_out();
  // The viewer was accepted but has sent no offer, so there is no peer yet. The accept alone is
  // enough to owe it a bye.
  stop_.cancel();
  EXPECT_EQ(next_out(), R"({"type":"bye","session":"s1","reason":"They stopped sharing their screen."})");
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::StoppedHere{}}));
}

// The screen goes (its X server ended): a live viewer is told why, and the
// conversation ends in either mode, with or without a viewer.
TEST_F(Conversation, AScreenThatIsGoneEndsIt) {
  const std::string bye =
      R"({"type":"bye","session":"s1","reason":"The other computer's screen is gone: the person there signed out, )"
      R"(or its display stopped."})";
  const std::string text = "This computer's screen is gone (the connection to the X server was lost).";
  for (const bool remote : {false, true}) {
    for (const bool viewer : {false, true}) {
      SCOPED_TRACE(testing::Message() << "remote " << remote << ", viewer " << viewer);
      // Each round needs its own screen, as the last one was reported gone, and its own peers, so
      // that ids start at 100 again for the "close:100" check.
      screen_ = std::make_shared<ScreenPresence>();
      peers_ = std::make_shared<FakePeers>();
      start(remote);
      if (viewer) {
        connect_request("s1");
        EXPECT_EQ(next_out(), R"({"type":"accept","session":"s1"})");
        server_sends(Signal::Offer{"s1", kVideoOffer});
        // Only the first 17 characters are compared, up to the comma after the type.
        EXPECT_EQ(next_out().substr(0, 17), R"({"type":"answer",)");
      }
      screen_->report_gone("the connection to the X server was lost");
      if (viewer) {
        EXPECT_EQ(next_out(), bye);
      }
      EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{text, true}}));
      if (viewer) {
        EXPECT_EQ(peers_->seen().back(), "close:100");
      }
      // The conversation has ended, so what it sent is already queued and can be read without
      // waiting.
      std::vector<HostEvent> events;
      while (auto e = events_.try_recv()) events.push_back(*e);
      const bool ended_reported = !events.empty() && events.back() == HostEvent{HostEvent::Ended{text}};
      // The Ended event comes only in remote mode and only if a viewer was there. In the other
      // rounds the text is found in the conversation's result alone.
      EXPECT_EQ(ended_reported, remote && viewer);
    }
  }
}

TEST_F(Conversation, ServerErrors) {
  start(false);
  // An error text that the host does not know is passed over. Had it ended the conversation, the
  // second error would not decide the result.
  server_sends(Signal::Error{"something else"});
  server_sends(Signal::Error{"code expired"});
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"The code expired."}}));
}

TEST_F(Conversation, DeviceRemovedClosesTheLivePeerWithoutBye) {
  start(true);
  connect_request("s1");
  EXPECT_EQ(next_out(), R"({"type":"accept","session":"s1"})");
  server_sends(Signal::Offer{"s1", kVideoOffer});
  next_out();
  server_sends(Signal::Error{"device removed"});
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Removed{}}));
  EXPECT_EQ(peers_->seen().back(), "close:100");
  // After end() nothing more is sent, so an empty queue proves that no bye went out.
  EXPECT_FALSE(outgoing_.try_recv().has_value());
}

TEST_F(Conversation, SupportModeRefusesAnOfferWithoutVideo) {
  start(false);
  connect_request("s1");
  next_out();
  // An offer without video ends a support conversation, while remote mode takes the same offer and
  // answers it. The viewer and the person here are given different texts.
  server_sends(Signal::Offer{"s1", kDataOffer});
  EXPECT_EQ(next_out(), R"({"type":"bye","session":"s1","reason":"This computer shares its screen only."})");
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"The helper asked for no screen."}}));
}

TEST_F(Conversation, CaptureFailureTellsTheViewerWhy) {
  // Set before start() so that the first capture fails. context() puts "capture: " before the
  // message. The viewer gets the fixed sentence for a missing monitor, and the result carries the
  // whole message.
  peers_->capture_error = Error("no monitor connected", kCaptureErrorNoMonitor).context("capture");
  start(false);
  connect_request("s1");
  next_out();
  server_sends(Signal::Offer{"s1", kVideoOffer});
  EXPECT_EQ(next_out(), Signal(Signal::Bye{"s1", std::string(texts::kNoMonitorBye)}).to_json());
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Ended{"Could not start sharing: capture: no monitor connected"}}));
}

TEST_F(Conversation, RemoteModeServesOneViewerAfterAnother) {
  ::setenv("TOLVEXAN_RELAY_ONLY", "1", 1);
  // A remote conversation outlives its viewers: s1 is refused over its PIN and s2 is disconnected,
  // yet only stop_ ends the conversation.
  start(true);
  server_sends(Signal::Welcome{std::nullopt, std::nullopt});
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Online{}}));
  connect_request("s1");
  EXPECT_EQ(next_out(), R"({"type":"accept","session":"s1"})");
  server_sends(Signal::Offer{"s1", kDataOffer});  // no screen: the shell command connects so
  EXPECT_EQ(next_out(), R"({"type":"answer","session":"s1","sdp":"answer-sdp"})");
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Connecting{{"ann@example.com", "Ann"}}}));
  ASSERT_TRUE(peers_->last_args);
  EXPECT_FALSE(peers_->last_args->video_wanted);
  EXPECT_TRUE(peers_->last_args->relay_only);
  EXPECT_TRUE(peers_->last_args->pin.has_value());
  peers_->last_args->peer_events.send(PeerEvent{100, PeerConnected{}});  // nothing in remote mode
  peers_->last_args->peer_events.send(PeerEvent{100, PeerPinRefused{"No tries left."}});
  EXPECT_EQ(next_out(), R"({"type":"bye","session":"s1","reason":"No tries left."})");
  // The first event since Connecting, which shows that PeerConnected was not announced.
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Ended{"Refused ann@example.com: No tries left."}}));

  ::setenv("TOLVEXAN_RELAY_ONLY", " 1", 1);
  // Only the exact value "1" asks for relay only; with a space before it the setting is off. It
  // changed while the conversation was running, so it is read anew for each viewer.
  connect_request("s2");
  EXPECT_EQ(next_out(), R"({"type":"accept","session":"s2"})");
  server_sends(Signal::Offer{"s2", kVideoOffer});
  next_out();
  next_event();
  EXPECT_FALSE(peers_->last_args->relay_only);
  // 101 is the second peer. In remote mode a viewer counts as connected once its PIN is accepted,
  // not when the link comes up.
  peers_->last_args->peer_events.send(PeerEvent{101, PeerPinAccepted{}});
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Connected{{"ann@example.com", "Ann"}}}));
  // Ends this viewer's session only; the conversation itself goes on until stop_ is cancelled.
  disconnect_.send(base::Unit{});
  EXPECT_EQ(next_out(), R"({"type":"bye","session":"s2","reason":"The person at the computer ended the session."})");
  EXPECT_EQ(next_event(), (HostEvent{HostEvent::Ended{"You disconnected them."}}));
  stop_.cancel();
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::StoppedHere{}}));
  ::unsetenv("TOLVEXAN_RELAY_ONLY");
}

TEST_F(Conversation, SilenceEndsIt) {
  // The same rule with a shorter clock: a tick every 10 ms, 100 ms of silence.
  start(false, ConversationTiming{10ms, 100ms});
  // The test sends nothing, so the silence runs past its limit. end() waits up to five seconds,
  // far more than the 100 ms needed.
  EXPECT_EQ(end(), (HostSessionEnd{HostSessionEnd::Failed{"The server stopped answering."}}));
}

}  // namespace
}  // namespace tolvexan::host
