// A "control" channel in memory for the host's channel tasks, and waiting
// with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/select.hpp"
#include "host/peer_channel.hpp"
#include "proto/control.hpp"

namespace tolvexan::host::testing {

// Two unbounded queues join the test and the loop. `events_tx` to `events_rx` carries what the
// viewer's side does, and `sent_tx` to `sent_rx` carries the host's answers back. The queue ends
// are public, so a test can also measure what is still waiting.
class MemoryChannel : public PeerChannel {
 public:
  explicit MemoryChannel(bool open = true, std::string label = "control") : open_(open), label_(std::move(label)) {
    auto [tx, rx] = base::unbounded_channel<ChannelEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
    auto [stx, srx] = base::unbounded_channel<std::string>();
    sent_tx = std::move(stx);
    sent_rx = std::move(srx);
  }
  std::optional<std::string> label() const override { return label_; }
  bool is_open() const override { return open_; }
  base::Task<ChannelEvent> next_event() override {
    // An empty result from the queue becomes a default ChannelEvent, so the awaiting loop gets an
    // event either way.
    auto e = co_await events_rx.recv();
    co_return e ? std::move(*e) : ChannelEvent{};
  }
  std::optional<ChannelEvent> try_next_event() override { return events_rx.try_recv(); }
  base::Task<Result<void>> send_text(std::string text) override {
    sent_tx.send(std::move(text));
    co_return Result<void>();
  }
  // The channel reports zero bytes buffered however much was sent, so the code under test sees no
  // backlog here.
  Result<std::size_t> buffered_amount() const override { return std::size_t{0}; }
  // Closing from the host's side queues no event; the closed event comes from `closed()`.
  base::Task<Result<void>> close() override { co_return Result<void>(); }

  void text(const std::string& s, bool binary = false) {
    rtc::Message m;
    m.binary = binary;
    m.data.assign(s.begin(), s.end());
    events_tx.send(ChannelEvent{ChannelEvent::Kind::message, std::move(m)});
  }
  void send(const proto::Control& c, bool binary = false) { text(c.to_json(), binary); }
  void opened() { events_tx.send(ChannelEvent{ChannelEvent::Kind::opened, {}}); }
  void closed() { events_tx.send(ChannelEvent{ChannelEvent::Kind::closed, {}}); }

  // The next message the host sent, parsed; an error after `limit`.
  Result<proto::Control> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = sent_rx.recv_blocking(limit);
    if (!text) return Error("nothing sent in time");
    return proto::Control::from_json(*text);
  }
  // The "t" of the next message, or "(nothing)".
  std::string next_tag(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = sent_rx.recv_blocking(limit);
    if (!text) return "(nothing)";
    auto at = text->find("\"t\":\"");
    // A message without a tag is returned whole, so a failed comparison prints what was really
    // sent.
    if (at == std::string::npos) return *text;
    auto end = text->find('"', at + 5);
    // The searched pattern is five characters long. In {"t":"abilities"} `at` is 1 and `end` is
    // 15, so nine characters are taken from index 6.
    return text->substr(at + 5, end - at - 5);
  }
  std::size_t pending() const { return sent_rx.size(); }

  base::UnboundedSender<ChannelEvent> events_tx;
  base::Receiver<ChannelEvent> events_rx;
  base::UnboundedSender<std::string> sent_tx;
  base::Receiver<std::string> sent_rx;

 private:
  bool open_;
  std::string label_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once even with a limit of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvexan::host::testing
