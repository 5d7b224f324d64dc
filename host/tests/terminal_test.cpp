/*
 * Drives run_host_terminal against an in-memory peer channel and checks the one refusal it sends,
 * the close that follows, and the cases where it stays silent. Each test queues its channel events
 * first, runs the task to its end with block_on, then reads the texts and the closed flag that the
 * fake recorded. The order of the queued events is therefore the order in which the terminal sees
 * them.
 */
#include "host/terminal.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/channel.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;

class FakeChannel : public PeerChannel {
 public:
  FakeChannel() {
    auto [tx, rx] = base::unbounded_channel<ChannelEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }
  bool is_open() const override { return true; }
  // The fake holds its own sender, so the queue does not end by itself. A run that needs more
  // events than the test queued would keep waiting inside block_on.
  base::Task<ChannelEvent> next_event() override {
    auto e = co_await events_rx.recv();
    co_return e ? std::move(*e) : ChannelEvent{};
  }
  base::Task<Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(text));
    co_return Result<void>();
  }
  // The value stays fixed during a run, so anything above zero looks like a peer that stopped
  // reading.
  Result<std::size_t> buffered_amount() const override { return queued; }
  base::Task<Result<void>> close() override {
    std::lock_guard lock(mutex);
    closed = true;
    co_return Result<void>();
  }

  void text(std::string s) {
    rtc::Message m;
    m.data.assign(s.begin(), s.end());
    events_tx.send(ChannelEvent{ChannelEvent::Kind::message, std::move(m)});
  }
  // The payload is the text {}, so the binary flag is what sets this apart from a text message.
  void binary() {
    rtc::Message m;
    m.binary = true;
    m.data = {'{', '}'};
    events_tx.send(ChannelEvent{ChannelEvent::Kind::message, std::move(m)});
  }

  base::UnboundedSender<ChannelEvent> events_tx;
  base::Receiver<ChannelEvent> events_rx;
  std::mutex mutex;
  std::vector<std::string> sent;
  bool closed = false;
  std::size_t queued = 0;
};

constexpr const char* kOpen = R"({"t":"open","cols":80,"rows":24})";

std::string refusal_json(const char* text) {
  return proto::Shell(proto::Shell::Exit{std::nullopt, std::string(text)}).to_json();
}

TEST(HostTerminal, RefusesWithTheReasonInOrder) {
  struct Case {
    bool setting;
    bool pin_passed;
    const char* reason;
  };
  // The setting is checked before the PIN: with both false the reason is kTerminalOff, not
  // kTerminalBeforePin.
  const Case cases[] = {
      {false, true, kTerminalOff},  // a support-code connection: no PIN at all
      {false, false, kTerminalOff},
      {true, false, kTerminalBeforePin},
      {true, true, kTerminalNone},
  };
  base::Runtime rt(1);
  for (const auto& c : cases) {
    auto ch = std::make_shared<FakeChannel>();
    ch->text(kOpen);
    rt.block_on(run_host_terminal(ch, std::make_shared<std::atomic<bool>>(c.pin_passed), c.setting));
    ASSERT_EQ(ch->sent.size(), 1u) << c.reason;
    EXPECT_EQ(ch->sent[0], refusal_json(c.reason));
    EXPECT_TRUE(ch->closed);
  }
  EXPECT_EQ(refusal_json(kTerminalNone),
            R"({"t":"exit","message":"That computer has no terminal yet (Windows)."})");
}

TEST(HostTerminal, IgnoresEverythingButOpenAndAnswersOnce) {
  base::Runtime rt(1);
  auto ch = std::make_shared<FakeChannel>();
  auto pin = std::make_shared<std::atomic<bool>>(false);
  ch->text(R"({"t":"resize","cols":100,"rows":30})");
  ch->text(R"({"t":"exit"})");
  ch->binary();
  ch->text("not json");
  ch->text(R"({"t":"launch"})");
  ch->text(kOpen);
  ch->text(kOpen);
  // The flag is read when the request arrives, not when the channel opened.
  pin->store(true);
  rt.block_on(run_host_terminal(ch, pin, true));
  ASSERT_EQ(ch->sent.size(), 1u);
  EXPECT_EQ(ch->sent[0], refusal_json(kTerminalNone));
  EXPECT_TRUE(ch->closed);
  // Seven events were queued. The sixth, the first open, ends the run, so exactly the seventh is
  // left.
  EXPECT_TRUE(ch->events_rx.try_recv().has_value()) << "the second open was never read";
}

TEST(HostTerminal, EndsSilentlyWhenTheViewerClosesFirst) {
  base::Runtime rt(1);
  auto ch = std::make_shared<FakeChannel>();
  ch->text(R"({"t":"resize","cols":100,"rows":30})");
  // Queued ahead of the open, so the run has to end before reading it. The closed flag stays false
  // because only a close() call from this side sets it.
  ch->events_tx.send(ChannelEvent{ChannelEvent::Kind::closed, {}});
  ch->text(kOpen);
  rt.block_on(run_host_terminal(ch, std::make_shared<std::atomic<bool>>(true), true));
  EXPECT_TRUE(ch->sent.empty());
  EXPECT_FALSE(ch->closed);
}

TEST(HostTerminal, ClosesAfterTheDrainLimitWhenThePeerStalls) {
  base::Runtime rt(1);
  auto ch = std::make_shared<FakeChannel>();
  ch->queued = 500;
  ch->text(kOpen);
  const auto started = std::chrono::steady_clock::now();
  // The amount stays at 500, so waiting for it to drain cannot succeed and only the 50 ms limit
  // ends the wait. This runs on real time, hence the lower bound alone.
  auto task = run_host_terminal(ch, std::make_shared<std::atomic<bool>>(true), true,
                                ShellDrain{50ms, 5ms});
  rt.block_on(std::move(task));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(ch->sent.size(), 1u);
  EXPECT_TRUE(ch->closed);
}

}  // namespace
}  // namespace tolvexan::host
