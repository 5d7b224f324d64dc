// What the host's data-channel tasks need of one data channel: its events as
// an awaitable stream, text sends that can be awaited, the amount still
// queued, and closing. The peer adapts the WebRTC stack's channel to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "tolvexan/rtc/data_channel.hpp"

namespace tolvexan::host {

struct ChannelEvent {
  enum class Kind { opened, message, closed };
  Kind kind = Kind::closed;
  rtc::Message message;  // for Kind::message
};

class PeerChannel {
 public:
  virtual ~PeerChannel() = default;
  // The label the other side opened the channel with; none when unknown.
  virtual std::optional<std::string> label() const { return std::nullopt; }
  virtual bool is_open() const = 0;
  // The next event; `closed` once the channel has closed, and from then on.
  virtual base::Task<ChannelEvent> next_event() = 0;
  // The next event if one has come already, without waiting: so that a
  // reader can take what has piled up at once. None when nothing waits (a
  // channel that cannot tell answers none, and its reader waits).
  virtual std::optional<ChannelEvent> try_next_event() { return std::nullopt; }
  // Completes once the channel has taken the message, or with its error.
  virtual base::Task<Result<void>> send_text(std::string text) = 0;
  // The same for a binary message; a channel that carries none fails.
  virtual base::Task<Result<void>> send_binary(std::vector<std::uint8_t> /*bytes*/) {
    co_return Error("this channel carries no binary messages");
  }
  // Bytes queued and not yet sent; an error when the channel cannot tell.
  virtual Result<std::size_t> buffered_amount() const = 0;
  virtual base::Task<Result<void>> close() = 0;
};

}  // namespace tolvexan::host
