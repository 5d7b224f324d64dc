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
  // Bytes sent by the application that have not left: on their way to the
  // strand, or held by the transport (queued, or sent and not yet
  // acknowledged). One counter, moved only by changes, so that a reader
  // never sees a send counted in neither place: a send adds its bytes at
  // once, the transport's count is added before they are taken off again.
  std::atomic<std::size_t> buffered{0};
  // Strand-side: what the transport last said it holds of this channel.
  std::size_t transport_held = 0;
  // Strand-side flags.
  bool close_requested = false;
  bool reset_sent = false;

  void add_buffered(std::size_t bytes) { buffered.fetch_add(bytes); }
  void remove_buffered(std::size_t bytes) { buffered.fetch_sub(bytes); }
  // The transport holds `bytes` of this channel now (on the strand).
  void set_transport_held(std::size_t bytes) {
    if (bytes >= transport_held)
      add_buffered(bytes - transport_held);
    else
      remove_buffered(transport_held - bytes);
    transport_held = bytes;
  }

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
