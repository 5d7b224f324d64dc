// An unbounded multi-producer, single-consumer channel for plain threads: the
// senders never block, the receiver blocks (optionally until a deadline), and
// the channel closes for the receiver once every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvexan::session {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class ThreadReceiver;

template <typename T>
class ThreadSender {
 public:
  ThreadSender(const ThreadSender& other) : state_(other.state_) { attach(); }
  ThreadSender(ThreadSender&& other) noexcept = default;
  ThreadSender& operator=(const ThreadSender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  ThreadSender& operator=(ThreadSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ThreadSender() { detach(); }

  // False when the receiver is gone; the item is dropped then.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { item, timeout, closed };

template <typename T>
class ThreadReceiver {
 public:
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&&) noexcept = default;
  ~ThreadReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // The next item; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Waits until `deadline` at the latest; items already queued come first,
  // also after every sender is gone.
  template <typename Clock, typename Duration>
  RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    bool woke = state_->ready.wait_until(lock, deadline,
                                         [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!woke) return RecvStatus::timeout;
    out = take(lock);
    return out ? RecvStatus::item : RecvStatus::closed;
  }

 private:
  template <typename U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace tolvexan::session
