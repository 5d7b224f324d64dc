// Channels between tasks and threads: unbounded (send never blocks) and
// bounded (try_send, or wait for room), each with one receiver. Receiving
// ends once every sender is gone (or one closed the channel for all) and the
// queue is drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/detail/wait_list.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  WaitList waiters;        // the receiver
  WaitList send_waiters;   // senders waiting for room (bounded)
  std::condition_variable cv;  // threads blocked in receive or send
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool sending_closed = false;  // a sender closed the channel for every sender

  bool closed_for_receive() const { return senders == 0 || sending_closed || !receiver_alive; }
  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  SenderBase(const SenderBase& o) : state_(o.state_) { attach(); }
  SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() { detach(); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->sending_closed;
  }

  // Ends the channel for every sender, this one's copies and all others:
  // the receiver takes what is queued and then its end, and later sends are
  // refused as when the receiver is gone. For an owner that must end the
  // stream while others still hold senders it does not control.
  void close() {
    if (!state_) return;
    std::vector<WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sending_closed) return;
      state_->sending_closed = true;
      wake = state_->waiters.take_all();
      for (auto& h : state_->send_waiters.take_all()) wake.push_back(std::move(h));
    }
    state_->cv.notify_all();
    complete_all(std::move(wake));
  }

 protected:
  enum class Push { sent, full, closed };
  Push push(T& value) {
    std::vector<WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->sending_closed) return Push::closed;
      if (!state_->has_room()) return Push::full;
      state_->queue.push_back(std::move(value));
      wake = state_->waiters.take_all();
    }
    state_->cv.notify_all();
    complete_all(std::move(wake));
    return Push::sent;
  }

  std::shared_ptr<ChannelState<T>> state_;

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::vector<WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->waiters.take_all();
    }
    state_->cv.notify_all();
    complete_all(std::move(wake));
    state_.reset();
  }
};

}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nothing once every sender is gone and the queue is empty.
  // The receive holds the channel itself and never reads this object, so it
  // may start or wake after its receiver is gone: then it ends with nothing.
  Task<std::optional<T>> recv() { return receive(state_); }

  std::optional<T> try_recv() { return pop(state_); }

  // From a thread outside the runtime; nothing after `limit` or when closed.
  std::optional<T> recv_blocking(std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
    {
      std::unique_lock lock(state_->mutex);
      auto ready = [&] { return !state_->queue.empty() || state_->closed_for_receive(); };
      if (limit == std::chrono::steady_clock::duration::max()) {
        state_->cv.wait(lock, ready);
      } else if (!state_->cv.wait_for(lock, limit, ready)) {
        return std::nullopt;
      }
    }
    return pop(state_);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Stops the channel: later sends fail; what is queued is dropped.
  void close() {
    if (!state_) return;
    std::vector<detail::WaitList::Handler> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      wake = state_->send_waiters.take_all();
      for (auto& h : state_->waiters.take_all()) wake.push_back(std::move(h));
    }
    state_->cv.notify_all();
    detail::complete_all(std::move(wake));
    state_.reset();
  }

 private:
  static Task<std::optional<T>> receive(std::shared_ptr<detail::ChannelState<T>> s) {
    co_await detail::wait_until(s, [p = s.get()] { return !p->queue.empty() || p->closed_for_receive(); });
    co_return pop(s);
  }

  static std::optional<T> pop(const std::shared_ptr<detail::ChannelState<T>>& state) {
    std::optional<T> out;
    std::vector<detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) return std::nullopt;
      out.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
      wake = state->send_waiters.take_all();
    }
    state->cv.notify_all();
    detail::complete_all(std::move(wake));
    return out;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Never blocks; gives the value back when the receiver is gone.
  std::optional<T> send(T value) {
    if (this->push(value) == detail::SenderBase<T>::Push::sent) return std::nullopt;
    return std::optional<T>(std::move(value));
  }
};

template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  enum class TrySend { sent, full, closed };

  // Sends only when there is room now.
  TrySend try_send(T& value) {
    switch (this->push(value)) {
      case detail::SenderBase<T>::Push::sent: return TrySend::sent;
      case detail::SenderBase<T>::Push::full: return TrySend::full;
      default: return TrySend::closed;
    }
  }
  TrySend try_send(T&& value) { return try_send(value); }

  // Waits for room; false when the receiver is gone.
  Task<bool> send(T value) {
    auto s = this->state_;
    while (true) {
      auto r = this->push(value);
      if (r == detail::SenderBase<T>::Push::sent) co_return true;
      if (r == detail::SenderBase<T>::Push::closed) co_return false;
      co_await detail::wait_until(
          s, [p = s.get()] { return p->has_room() || !p->receiver_alive || p->sending_closed; },
          &detail::ChannelState<T>::send_waiters);
    }
  }

  // From a thread outside the runtime.
  bool send_blocking(T value) {
    auto s = this->state_;
    while (true) {
      auto r = this->push(value);
      if (r == detail::SenderBase<T>::Push::sent) return true;
      if (r == detail::SenderBase<T>::Push::closed) return false;
      std::unique_lock lock(s->mutex);
      s->cv.wait(lock, [&] { return s->has_room() || !s->receiver_alive || s->sending_closed; });
    }
  }
};

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace tolvexan::base
