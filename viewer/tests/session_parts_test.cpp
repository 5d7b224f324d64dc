// The session's helpers: URLs, ICE server filtering, the candidate queue and
// the data-channel readers, and the ends that come before any peer exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "viewer/peer.hpp"
#include "viewer/session.hpp"

namespace tolvexan::viewer {
namespace {

// Tests the pieces a session is built from one at a time, then two whole sessions that end early.
// The queue and reader tests put an unbounded channel behind the object, call it on the test's own
// thread and read the receiver without waiting, so whatever a call sends must be in the channel
// when it returns. The session tests run the whole task on a runtime and compare the events its
// sink collected.
TEST(ViewerSignallingUrl, SchemesSlashesAndEncoding) {
  struct Case {
    const char* server;
    const char* session;
    const char* url;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://tv.example//", "a+b", "wss://tv.example/ws/view?session=a%2Bb"},
      {"http://127.0.0.1:8080", "s-1.x_~", "ws://127.0.0.1:8080/ws/view?session=s-1.x_~"},
      {"https://h/base/", "é /", "wss://h/base/ws/view?session=%C3%A9%20%2F"},
      {"ftp://h", "s", nullptr},
      {"HTTPS://h", "s", nullptr},
  };
  for (const auto& c : cases) {
    auto url = viewer_signalling_url(c.server, c.session);
    if (c.url == nullptr) {
      ASSERT_FALSE(url.ok()) << c.server;
      EXPECT_EQ(url.error().message(), "the server URL must start with https:// or http://");
    } else {
      ASSERT_TRUE(url.ok()) << c.server;
      EXPECT_EQ(*url, c.url);
    }
  }
}

// Gives nullopt both for another kind of signal and for the end marker, so a test that must
// recognise the marker looks at the candidate field itself.
std::optional<std::string> candidate_text(const proto::Signal& s) {
  const auto* c = s.get<proto::Signal::Candidate>();
  if (c == nullptr || !c->candidate) return std::nullopt;
  return c->candidate->candidate;
}

TEST(CandidateQueue, HoldsUpTo256UntilTheFlushThenSendsAtOnce) {
  auto [tx, rx] = base::unbounded_channel<proto::Signal>();
  CandidateQueue queue("s1", tx);
  // Each candidate carries its number as text, so the loop below can tell which ones were kept: 0
  // to 255, the first to come, in order. 256 to 299 are dropped.
  for (int i = 0; i < 300; ++i) queue.queue_or_send(proto::IceCandidate{std::to_string(i), {}, {}, {}});
  queue.queue_or_send(std::nullopt);  // the list is full: the marker is dropped too
  EXPECT_EQ(rx.size(), 0u);
  queue.flush();
  ASSERT_EQ(rx.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    auto s = rx.try_recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get<proto::Signal::Candidate>()->session, "s1");
    EXPECT_EQ(candidate_text(*s), std::to_string(i));
  }
  // After the flush nothing is held any more, so the limit of 256 no longer applies and the marker
  // gets through this time.
  queue.queue_or_send(proto::IceCandidate{"late", {}, {}, {}});
  queue.queue_or_send(std::nullopt);
  auto late = rx.try_recv();
  ASSERT_TRUE(late);
  EXPECT_EQ(candidate_text(*late), "late");
  auto marker = rx.try_recv();
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->get<proto::Signal::Candidate>()->candidate.has_value());
  // The marker has to be written as an explicit null, not as a missing key.
  EXPECT_EQ(marker->to_json(), R"({"type":"candidate","session":"s1","candidate":null})");
}

// The marker takes a place in the queue like any candidate, so the flush keeps it behind those
// queued before it.
TEST(CandidateQueue, MarkerQueuedBeforeTheOfferLeavesLast) {
  auto [tx, rx] = base::unbounded_channel<proto::Signal>();
  CandidateQueue queue("s", tx);
  queue.queue_or_send(proto::IceCandidate{"a", {}, {}, {}});
  queue.queue_or_send(std::nullopt);
  queue.flush();
  EXPECT_EQ(candidate_text(*rx.try_recv()), "a");
  EXPECT_FALSE(rx.try_recv()->get<proto::Signal::Candidate>()->candidate.has_value());
}

// Takes only what is already queued and never waits. Inputs that are not peer messages are thrown
// away, so the counts in the tests cover peer messages alone. The messages are moved out, and the
// returned vector owns them.
std::vector<PeerMessage> drain(base::Receiver<SessionInput>& rx) {
  std::vector<PeerMessage> out;
  while (auto in = rx.try_recv()) {
    if (auto* m = std::get_if<PeerMessage>(&*in)) out.push_back(std::move(*m));
  }
  return out;
}

// Leaves the binary flag at its default, which the reader takes as text.
rtc::Message text_message(std::string text) {
  rtc::Message m;
  m.data.assign(text.begin(), text.end());
  return m;
}

TEST(ChannelReader, ControlMessagesParsedBadOnesDroppedCloseOnce) {
  auto [tx, rx] = base::unbounded_channel<SessionInput>();
  ChannelReader reader(ChannelReader::Kind::control, PeerMessageSender(tx));
  reader.on_open();
  reader.on_message(text_message(R"({"t":"quality","link_kbps":1,"kbps":2,"fps":3})"));
  reader.on_message(text_message("not json"));
  reader.on_close();
  reader.on_close();
  auto got = drain(rx);
  // Five calls leave three messages: the open, the quality report and the first close. The
  // unreadable text and the second close add nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<peer_message::ControlOpen>(got[0]));
  ASSERT_TRUE(std::holds_alternative<peer_message::Control>(got[1]));
  EXPECT_EQ(std::get<peer_message::Control>(got[1]).message.get<proto::Control::Quality>()->fps, 3u);
  EXPECT_TRUE(std::holds_alternative<peer_message::ControlClosed>(got[2]));

  // What came on the channel keeps its claim on the connection's read-ahead
  // while it waits for the session, and lets go once the session is done.
  auto released = std::make_shared<bool>(false);
  auto held = text_message(R"({"t":"quality","link_kbps":1,"kbps":2,"fps":3})");
  // A shared_ptr runs its deleter even for a null pointer, once the last copy is gone. The flag
  // therefore turns true exactly when nobody holds the message's claim any longer.
  held.hold = std::shared_ptr<const void>(nullptr, [released](const void*) { *released = true; });
  // Moved, not copied: a copy left in the test would keep the claim alive and the last check would
  // fail.
  reader.on_message(std::move(held));
  EXPECT_FALSE(*released);
  // The drained vector is a temporary that dies at the end of this statement, and the claim goes
  // with it.
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_TRUE(*released);

  reader.stop();  // a stopped reader tells nothing more
  reader.on_open();
  EXPECT_TRUE(drain(rx).empty());
}

TEST(ChannelReader, ShellBytesPassUnchangedBadTextDroppedSilently) {
  auto [tx, rx] = base::unbounded_channel<SessionInput>();
  ChannelReader reader(ChannelReader::Kind::shell, PeerMessageSender(tx));
  rtc::Message binary;
  binary.binary = true;
  binary.data = {0x00, 0xFF, 0x1B, '['};
  // Passed as a copy, because the bytes are compared with the original below.
  reader.on_message(binary);
  reader.on_message(text_message(R"({"t":"exit","code":3})"));
  reader.on_message(text_message(R"({"t":"nope"})"));
  reader.on_close();
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<peer_message::ShellData>(got[0]).bytes, binary.data);
  EXPECT_EQ(std::get<peer_message::ShellMessage>(got[1]).message.get<proto::Shell::Exit>()->code, 3);
  EXPECT_TRUE(std::holds_alternative<peer_message::ShellClosed>(got[2]));
}

// Runs a whole session task and collects its events.
std::vector<ViewerEvent> run_session(ViewerSessionTarget target, std::string server) {
  base::Runtime runtime(2);
  auto events = std::make_shared<std::vector<ViewerEvent>>();
  auto mutex = std::make_shared<std::mutex>();
  // The sender has to stay in scope until the task is over: a session whose command senders are
  // all gone ends as if the user had ended it, and the events would differ.
  auto [commands_tx, commands_rx] = base::unbounded_channel<ViewerCommand>();
  ViewerSessionArgs args;
  args.server = std::move(server);
  args.token = "t";
  args.target = std::move(target);
  args.slot = std::make_shared<DecodedFrameSlot>(nullptr);
  args.sink = std::make_shared<const std::function<void(ViewerEvent)>>([events, mutex](ViewerEvent e) {
    std::lock_guard lock(*mutex);
    events->push_back(std::move(e));
  });
  args.commands = std::move(commands_rx);
  // Returns only when the task is done. No command is ever sent here, so the session must come to
  // its end by itself.
  runtime.block_on(run_viewer_session_task(std::move(args)));
  return *events;
}

// Spaces do not count as digits: 3 + 3 + 3 + 2 makes 11. The waiting text comes before the check,
// hence two events.
TEST(ViewerSession, ElevenDigitCodeEndsRightAfterTheFirstWaiting) {
  auto events = run_session(CodeTarget{"123 456 789 01"}, "http://127.0.0.1:9");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Waiting>(events[0]).text, "Checking the code…");
  EXPECT_EQ(std::get<event::Ended>(events[1]).reason, "a code has 12 digits");
}

TEST(ViewerSession, UnreachableServerEndsWithTheTransportError) {
  auto events = run_session(ComputerTarget{"d1", "office"}, "http://127.0.0.1:9");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Waiting>(events[0]).text, "Connecting to office…");
  // Only checked for being there, since the wording comes from the transport.
  EXPECT_FALSE(std::get<event::Ended>(events[1]).reason.empty());
}

TEST(ViewerSession, ReasonOfAnErrorListsItsCauses) {
  const Error e = Error("refused").context("could not reach the server");
  EXPECT_EQ(end_reason_of(e), "could not reach the server: refused");
  EXPECT_EQ(reason_or_session_ended(std::nullopt), "The session ended.");
  // Only an absent reason gets the default text; an empty one is passed on as it is.
  EXPECT_EQ(reason_or_session_ended(std::string()), "");
}

}  // namespace
}  // namespace tolvexan::viewer
