#include "session/clipboard.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/xvfb.hpp"

namespace tolvexan::session {
namespace {

using namespace std::chrono_literals;
using State = MemoryClipboard::State;

constexpr auto kPoll = 10ms;
constexpr auto kWait = 5000ms;

// One clipboard thread on a memory clipboard, with the session's side of
// both channels.
struct Harness {
  std::shared_ptr<State> state = std::make_shared<State>();
  std::optional<ThreadReceiver<std::string>> sent;
  std::optional<ClipboardSender> incoming;

  explicit Harness(std::optional<std::string> initial = std::nullopt) {
    if (initial) state->content = *initial;
    auto out = thread_channel<std::string>();
    sent.emplace(std::move(out.second));
    ClipboardOutgoing outgoing = [tx = std::move(out.first)](std::string text) { return tx.send(std::move(text)); };
    incoming = spawn_clipboard_thread(std::move(outgoing), std::make_unique<MemoryClipboard>(state), kPoll);
    // The thread's first look at the clipboard sets what it counts as seen.
    state->wait([](State& s) { return s.reads >= 1; }, kWait);
  }
  ~Harness() {
    incoming.reset();
    state->wait([](State& s) { return s.dropped; }, kWait);
  }

  // Lets the thread look at the clipboard a few more times.
  void let_it_poll(std::size_t times = 3) {
    std::size_t target;
    {
      std::lock_guard lock(state->mutex);
      target = state->reads + times;
    }
    ASSERT_TRUE(state->wait([&](State& s) { return s.reads >= target; }, kWait));
  }
  std::optional<std::string> next_sent(std::chrono::milliseconds timeout = kWait) {
    std::optional<std::string> text;
    if (sent->recv_until(std::chrono::steady_clock::now() + timeout, text) != RecvStatus::item) return std::nullopt;
    return text;
  }
  bool nothing_sent() {
    std::optional<std::string> text;
    return sent->recv_until(std::chrono::steady_clock::now(), text) != RecvStatus::item;
  }
};

TEST(ClipboardThread, SendsLocalChangesOnceButNotTheStartingContent) {
  Harness h(std::string("before the session"));
  ASSERT_TRUE(h.incoming);
  h.let_it_poll();
  EXPECT_TRUE(h.nothing_sent());

  h.state->set(std::string("copied ✓"));
  EXPECT_EQ(h.next_sent(), "copied ✓");
  h.let_it_poll();
  EXPECT_TRUE(h.nothing_sent());
}

TEST(ClipboardThread, TheLimitInBothDirections) {
  Harness h;
  const std::string at_limit(kClipboardLimit, 'a');
  const std::string over_limit(kClipboardLimit + 1, 'b');

  h.state->set(at_limit);
  auto sent = h.next_sent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), kClipboardLimit);

  h.state->set(over_limit);
  h.let_it_poll(4);  // seen as changed, never sent, not tried again
  EXPECT_TRUE(h.nothing_sent());

  h.incoming->send(std::string(kClipboardLimit + 1, 'c'));  // dropped
  h.incoming->send("from the peer");
  ASSERT_TRUE(h.state->wait([](State& s) { return !s.written.empty(); }, kWait));
  h.let_it_poll();
  std::lock_guard lock(h.state->mutex);
  EXPECT_EQ(h.state->written, (std::vector<std::string>{"from the peer"}));
}

TEST(ClipboardThread, PeerTextIsWrittenEvenWhenEqualAndNeverEchoed) {
  Harness h(std::string("same"));
  h.incoming->send("same");
  h.incoming->send("new from the peer");
  ASSERT_TRUE(h.state->wait([](State& s) { return s.written.size() == 2; }, kWait));
  h.let_it_poll();
  EXPECT_TRUE(h.nothing_sent());
}

TEST(ClipboardThread, NonTextAndFailedWritesSendNothing) {
  Harness h(std::string("text"));
  h.state->set(MemoryClipboard::Image{});
  h.let_it_poll();
  h.state->set(std::string("text"));  // equals the last text seen
  h.let_it_poll();
  EXPECT_TRUE(h.nothing_sent());

  {
    std::lock_guard lock(h.state->mutex);
    h.state->fail_writes = true;
  }
  h.incoming->send("lost");
  h.let_it_poll();
  EXPECT_TRUE(h.nothing_sent());  // the old content equals the last text
  {
    std::lock_guard lock(h.state->mutex);
    EXPECT_TRUE(h.state->written.empty());
  }
}

TEST(ClipboardThread, EndsWhenEitherChannelCloses) {
  {
    Harness h;
    h.let_it_poll(1);
    h.incoming.reset();
    EXPECT_TRUE(h.state->wait([](State& s) { return s.dropped; }, kWait));
  }
  {
    Harness h;
    h.sent.reset();  // the session's receiver is gone
    h.let_it_poll();
    EXPECT_FALSE(h.state->dropped);  // noticed only at the next local change
    h.state->set(std::string("change"));
    EXPECT_TRUE(h.state->wait([](State& s) { return s.dropped; }, kWait));
  }
}

// A clipboard whose count of changes lags behind what a read finds, as the
// X server's reports of new owners may: the read already gets the new
// owner's text while the count it was compared with has not moved for it
// yet. The read tells the count that goes with what it found, and the
// count has caught up once it returns.
class LaggingCount final : public ClipboardBackend {
 public:
  explicit LaggingCount(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~LaggingCount() override {
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
    state_->changed.notify_all();
  }
  Result<std::string> read_text() override { return Error("not used"); }
  Result<os::ClipboardText> read_text_within(std::size_t) override {
    std::lock_guard lock(state_->mutex);
    ++state_->reads;
    state_->changed.notify_all();
    shown_ = actual_;
    os::ClipboardText out;
    out.text = std::get<std::string>(state_->content);
    out.bytes = out.text.size();
    out.changes = actual_;
    return out;
  }
  std::optional<std::uint64_t> changes() const override {
    std::lock_guard lock(state_->mutex);
    ++looks_;
    state_->changed.notify_all();
    return shown_;
  }
  Result<void> write_text(const std::string&) override { return Error("not used"); }

  // A new text after `changes` changes, of which the count shows one so far.
  void change(std::string text, std::uint64_t changes) {
    std::lock_guard lock(state_->mutex);
    state_->content = std::move(text);
    actual_ += changes;
    shown_ += 1;
  }
  // With the state's lock held.
  std::size_t looks() const { return looks_; }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t actual_ = 0, shown_ = 0;
  mutable std::size_t looks_ = 0;
};

TEST(ClipboardThread, AChangeTheReadSawBeforeItWasCountedIsNotReadAgain) {
  auto state = std::make_shared<State>();
  state->content = std::string("before");
  auto owned = std::make_unique<LaggingCount>(state);
  LaggingCount* backend = owned.get();
  auto out = thread_channel<std::string>();
  ThreadReceiver<std::string> sent = std::move(out.second);
  auto incoming = spawn_clipboard_thread(
      [tx = std::move(out.first)](std::string text) { return tx.send(std::move(text)); }, std::move(owned), kPoll);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(state->wait([](State& s) { return s.reads >= 1; }, kWait));

  backend->change("after two owners", 2);
  std::optional<std::string> text;
  ASSERT_EQ(sent.recv_until(std::chrono::steady_clock::now() + kWait, text), RecvStatus::item);
  EXPECT_EQ(*text, "after two owners");
  // A dozen more looks at the count: it stays where the read left it.
  std::size_t looks = 0;
  ASSERT_TRUE(state->wait([&](State&) { return (looks = backend->looks()) > 0; }, kWait));
  ASSERT_TRUE(state->wait([&](State&) { return backend->looks() >= looks + 12; }, kWait));
  EXPECT_TRUE(state->wait([](State& s) { return s.reads == 2; }, std::chrono::milliseconds(0)));
  incoming.reset();
  EXPECT_TRUE(state->wait([](State& s) { return s.dropped; }, kWait));
}

// The X11 clipboard, with word of each look the thread takes at it.
class LookedAt final : public ClipboardBackend {
 public:
  LookedAt(std::unique_ptr<ClipboardBackend> inner, std::shared_ptr<State> looks)
      : inner_(std::move(inner)), looks_(std::move(looks)) {}
  // The X connection is closed once the thread ends: the test waits for it,
  // so that its end comes before the test's (and the process's).
  ~LookedAt() override {
    inner_.reset();
    {
      std::lock_guard lock(looks_->mutex);
      looks_->dropped = true;
    }
    looks_->changed.notify_all();
  }
  Result<std::string> read_text() override {
    auto text = inner_->read_text();
    {
      std::lock_guard lock(looks_->mutex);
      ++looks_->reads;
    }
    looks_->changed.notify_all();
    return text;
  }
  Result<void> write_text(const std::string& text) override { return inner_->write_text(text); }

 private:
  std::unique_ptr<ClipboardBackend> inner_;
  std::shared_ptr<State> looks_;
};

TEST(ClipboardThread, AgainstTheX11ClipboardAndXclip) {
  std::string error;
  auto server = test::Xvfb::start(&error, "640x480x24");
  ASSERT_TRUE(server) << error;
  auto backend = open_system_clipboard(server->display());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  auto out = thread_channel<std::string>();
  ThreadReceiver<std::string> sent = std::move(out.second);
  auto looks = std::make_shared<State>();
  auto incoming = spawn_clipboard_thread(
      [tx = std::move(out.first)](std::string text) { return tx.send(std::move(text)); },
      std::make_unique<LookedAt>(std::move(backend).value(), looks), kPoll);
  ASSERT_TRUE(incoming);
  // What the clipboard holds at the first look counts as seen: the copy below comes after it.
  ASSERT_TRUE(looks->wait([](State& s) { return s.reads >= 1; }, kWait));

  const std::string copied = "Grüße aus Köln — 東京 😀";
  auto set = test::run_process({"xclip", "-display", server->display(), "-selection", "clipboard", "-i"}, copied,
                               10s, false);
  ASSERT_EQ(set.exit_code, 0);
  std::optional<std::string> text;
  ASSERT_EQ(sent.recv_until(std::chrono::steady_clock::now() + kWait, text), RecvStatus::item);
  EXPECT_EQ(*text, copied);

  const std::string from_peer = "from the viewer: ünïcödé ✓";
  incoming->send(from_peer);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got != from_peer && std::chrono::steady_clock::now() < deadline) {
    got = test::run_process({"xclip", "-display", server->display(), "-selection", "clipboard", "-o"}, "").out;
  }
  EXPECT_EQ(got, from_peer);

  // Over the limit: seen, not sent; a later small text is sent again.
  set = test::run_process({"xclip", "-display", server->display(), "-selection", "clipboard", "-i"},
                          std::string(kClipboardLimit + 1, 'z'), 10s, false);
  ASSERT_EQ(set.exit_code, 0);
  set = test::run_process({"xclip", "-display", server->display(), "-selection", "clipboard", "-i"}, "small", 10s,
                          false);
  ASSERT_EQ(set.exit_code, 0);
  ASSERT_EQ(sent.recv_until(std::chrono::steady_clock::now() + kWait, text), RecvStatus::item);
  EXPECT_EQ(*text, "small");
  incoming.reset();
  EXPECT_TRUE(looks->wait([](State& s) { return s.dropped; }, kWait));
}

}  // namespace
}  // namespace tolvexan::session
