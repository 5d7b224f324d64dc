// Data channels (RFC 8831), opened with the data-channel establishment
// protocol (RFC 8832) over the peer connection's SCTP association.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc {

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint32_t> max_packet_life_time_ms;
  std::string protocol;
};

struct Message {
  bool binary = false;
  std::vector<std::uint8_t> data;
  // On a received message, its share of what the connection reads ahead
  // (Configuration::max_read_ahead), let go with the last copy of the
  // message: a reader that keeps messages queued keeps the other side
  // waiting. Empty on messages to send.
  std::shared_ptr<const void> hold = {};
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

// Events of one channel. They run through the peer connection's poster, one
// at a time and in order: open, messages, then close (once). Messages wait
// for a handler, and count as unread until it has let them go.
class DataChannelHandler {
 public:
  virtual ~DataChannelHandler() = default;
  virtual void on_open() {}
  virtual void on_message(Message message) { (void)message; }
  virtual void on_close() {}
  // The channel failed; on_close follows.
  virtual void on_error(const Error& error) { (void)error; }
};

class DataChannel {
 public:
  struct State;
  explicit DataChannel(std::shared_ptr<State> state);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  // The SCTP stream; empty until the association has chosen it.
  std::optional<std::uint16_t> id() const;
  bool is_open() const;
  bool is_closed() const;
  // The largest message the other side accepts.
  std::size_t max_message_size() const;
  // Bytes sent on the channel that have not left yet: queued, or taken by
  // SCTP and not yet acknowledged by the other side.
  std::size_t buffered_amount() const;

  // Events that happened before a handler was set are delivered to it.
  void set_handler(std::shared_ptr<DataChannelHandler> handler);

  using SendDone = std::function<void(Result<void>)>;
  // Sends one message. `done` runs (through the poster) once SCTP has taken
  // the message, or with the error: channel not open or closed, message
  // larger than the other side accepts.
  void send_text(std::string text, SendDone done = {});
  void send_binary(std::vector<std::uint8_t> data, SendDone done = {});
  // Closes the channel (outgoing stream reset); both sides see on_close.
  void close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvexan::rtc
