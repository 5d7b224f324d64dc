/*
 * Turns a callback-driven data channel into one that coroutines read and write. The channel's
 * callbacks push the opening, the messages and the close into one queue, and the reader takes them
 * out by waiting or by polling. Both ways of reading share one end flag, set when the close is
 * taken out, so messages queued before it are still delivered. Sends do not touch the queue; they
 * hand the channel a completion to call and wait for that.
 */
#include "host/rtc_channel.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "rtc_impl/awaitable.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kRtcChannelLog = "tolvexan_host::peer";

// Runs on the connection's event queue, one event at a time. The queue it
// fills is bounded by the stack: each message holds its share of what the
// connection reads ahead until the reader has finished with it.
class ChannelEvents final : public rtc::DataChannelHandler {
 public:
  ChannelEvents(base::UnboundedSender<ChannelEvent> events, bool open) : events_(std::move(events)), open_(open) {}

  void on_open() override {
    // The flag also swallows a repeated opening, so at most one opened event enters the queue.
    if (open_) return;
    open_ = true;
    events_.send(ChannelEvent{ChannelEvent::Kind::opened, {}});
  }
  void on_message(rtc::Message message) override {
    events_.send(ChannelEvent{ChannelEvent::Kind::message, std::move(message)});
  }
  void on_close() override { events_.send(ChannelEvent{ChannelEvent::Kind::closed, {}}); }
  // An error puts nothing into the queue, so the reader does not hear of it and the stream goes
  // on.
  void on_error(const Error& error) override { TVX_DEBUG(kRtcChannelLog, "data channel: {}", error.to_string()); }

 private:
  base::UnboundedSender<ChannelEvent> events_;
  bool open_;
};

class RtcChannel final : public PeerChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {
    auto [tx, rx] = base::unbounded_channel<ChannelEvent>();
    events_ = std::move(rx);
    channel_->set_handler(std::make_shared<ChannelEvents>(std::move(tx), channel_->is_open()));
  }

  std::optional<std::string> label() const override { return channel_->label(); }
  bool is_open() const override { return channel_->is_open(); }

  base::Task<ChannelEvent> next_event() override {
    // After the end each further call answers at once with a default event and does not touch the
    // queue.
    if (ended_) co_return ChannelEvent{};
    auto event = co_await events_.recv();
    if (!event || event->kind == ChannelEvent::Kind::closed) {
      ended_ = true;
      co_return ChannelEvent{};
    }
    co_return std::move(*event);
  }

  std::optional<ChannelEvent> try_next_event() override {
    // Polling gives nothing after the end, where next_event keeps giving a default event.
    if (ended_) return std::nullopt;
    auto event = events_.try_recv();
    if (!event) return std::nullopt;
    if (event->kind == ChannelEvent::Kind::closed) {
      ended_ = true;
      return ChannelEvent{};
    }
    return event;
  }

  base::Task<Result<void>> send_text(std::string text) override {
    // The closure owns the text and a share of the channel, so both last until the send starts. It
    // moves the text out, so it can run only once.
    auto start = [channel = channel_, text = std::move(text)](auto done) mutable {
      channel->send_text(std::move(text), std::move(done));
    };
    co_return co_await rtc::await_result<void>(std::move(start));
  }

  base::Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    auto start = [channel = channel_, bytes = std::move(bytes)](auto done) mutable {
      channel->send_binary(std::move(bytes), std::move(done));
    };
    co_return co_await rtc::await_result<void>(std::move(start));
  }

  // What SCTP still holds of what was sent: it reaches 0 once the other
  // side has acknowledged it.
  Result<std::size_t> buffered_amount() const override { return channel_->buffered_amount(); }

  base::Task<Result<void>> close() override {
    // ended_ stays as it is: the reader can still take what is queued and meets the end there.
    channel_->close();
    co_return Result<void>();
  }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  base::Receiver<ChannelEvent> events_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::shared_ptr<PeerChannel> adapt_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<RtcChannel>(std::move(channel));
}

}  // namespace tolvexan::host
