// A one-shot value from one sender to one receiver.
#pragma once

#include "base/channel.hpp"

namespace tolvexan::base {

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(UnboundedSender<T> s) : inner_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;

  // Consumes the sender; false when the receiver is gone.
  bool send(T value) && {
    if (!inner_) return false;
    bool sent = !inner_->send(std::move(value)).has_value();
    inner_.reset();
    return sent;
  }
  explicit operator bool() const { return inner_.has_value(); }

 private:
  std::optional<UnboundedSender<T>> inner_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : inner_(std::move(r)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or nothing when the sender was dropped without sending.
  Task<std::optional<T>> recv() { return inner_.recv(); }
  std::optional<T> recv_blocking(std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
    return inner_.recv_blocking(limit);
  }
  std::optional<T> try_recv() { return inner_.try_recv(); }

 private:
  Receiver<T> inner_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = unbounded_channel<T>();
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace tolvexan::base
