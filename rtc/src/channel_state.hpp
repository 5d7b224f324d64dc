// The shared state of a data channel: read by the public object on any
// thread, changed on the peer connection's strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_impl/event_queue.hpp"
#include "tolvexan/rtc/data_channel.hpp"

namespace tolvexan::rtc {

class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual void channel_send(std::shared_ptr<DataChannel::State> channel, Message message,
                            DataChannel::SendDone done) = 0;
  virtual void channel_close(std::shared_ptr<DataChannel::State> channel) = 0;
};

struct DataChannel::State : std::enable_shared_from_this<DataChannel::State> {
  std::weak_ptr<ChannelOwner> owner;
  std::shared_ptr<EventQueue> events;
  std::string label;
  std::string protocol;
  DataChannelInit init;
  std::atomic<int> stream{-1};
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> remote_max_message_size{65536};
  // What the transport holds: queued, or sent and not yet acknowledged.
  std::atomic<std::size_t> buffered{0};
  // Sent by the application and not yet handed to the transport: counted
  // at once, so that a sender that watches the buffered amount never sees
  // less than it has sent.
  std::atomic<std::size_t> posted{0};
  // Strand-side flags.
  bool close_requested = false;
  bool reset_sent = false;

  // Guarded by `mutex`: the handler, and the events that came before it.
  std::mutex mutex;
  std::shared_ptr<DataChannelHandler> handler;
  std::vector<std::function<void(DataChannelHandler&)>> held;

  // Delivers an event through the peer's event queue, or holds it until a
  // handler is set.
  void deliver(std::function<void(DataChannelHandler&)> event) {
    events->push([self = shared_from_this(), event = std::move(event)]() mutable {
      std::shared_ptr<DataChannelHandler> h;
      {
        std::lock_guard lock(self->mutex);
        if (!self->handler) {
          self->held.push_back(std::move(event));
          return;
        }
        h = self->handler;
      }
      event(*h);
    });
  }
};

}  // namespace tolvexan::rtc
