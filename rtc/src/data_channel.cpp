/*
 * Forwards calls on a data channel to the state it shares with the peer connection. Status queries
 * read atomics directly, while sends and closes go to the owner, which is held weakly so that a
 * channel does not keep its connection alive. Handler changes travel through the same event queue
 * as the events, which fixes their order relative to one another.
 */
#include "tolvexan/rtc/data_channel.hpp"

#include "rtc_impl/channel_state.hpp"

namespace tolvexan::rtc {

DataChannel::DataChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return state_->label; }
const std::string& DataChannel::protocol() const { return state_->protocol; }
std::optional<std::uint16_t> DataChannel::id() const {
  // Read once, so that the test and the cast see the same value even if the strand assigns the
  // stream in between; -1 means no stream yet.
  int s = state_->stream;
  if (s < 0) return std::nullopt;
  return static_cast<std::uint16_t>(s);
}
bool DataChannel::is_open() const { return state_->open && !state_->closed; }
bool DataChannel::is_closed() const { return state_->closed; }
std::size_t DataChannel::max_message_size() const { return state_->remote_max_message_size; }
std::size_t DataChannel::buffered_amount() const { return state_->buffered.load(); }

void DataChannel::set_handler(std::shared_ptr<DataChannelHandler> handler) {
  // Set in the event queue, so that every event queued before is held and
  // then delivered first, in order.
  state_->events->push([state = state_, handler = std::move(handler)] {
    std::vector<std::function<void(DataChannelHandler&)>> held;
    {
      std::lock_guard lock(state->mutex);
      state->handler = handler;
      // A null handler leaves the held events in place, and later ones join them until a real
      // handler is set.
      if (handler) held.swap(state->held);
    }
    // Run outside the lock, so a handler does not block other users of the mutex.
    for (auto& event : held) event(*handler);
  });
}

namespace {
void send_message(const std::shared_ptr<DataChannel::State>& state, Message message, DataChannel::SendDone done) {
  auto owner = state->owner.lock();
  if (!owner) {
    // The failure is queued rather than reported inside the caller's own send call.
    if (done) state->events->push([done] { done(Error("data channel: the peer connection is gone")); });
    return;
  }
  owner->channel_send(state, std::move(message), std::move(done));
}
}  // namespace

void DataChannel::send_text(std::string text, SendDone done) {
  Message m{false, std::vector<std::uint8_t>(text.begin(), text.end())};
  send_message(state_, std::move(m), std::move(done));
}

void DataChannel::send_binary(std::vector<std::uint8_t> data, SendDone done) {
  send_message(state_, Message{true, std::move(data)}, std::move(done));
}

void DataChannel::close() {
  if (auto owner = state_->owner.lock()) owner->channel_close(state_);
}

}  // namespace tolvexan::rtc
