// A watched value: one sender replaces it, every receiver sees the newest.
// A receiver wakes only on a change; several changes before it looks
// coalesce into one wake-up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/detail/wait_list.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  WaitList waiters;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  // Waits until the value changes after the last one this receiver saw;
  // false once the sender is gone (and no unseen change is left).
  Task<bool> changed() {
    auto s = state_;
    std::uint64_t seen = seen_;
    co_await detail::wait_until(s, [p = s.get(), seen] { return p->version != seen || !p->sender_alive; });
    std::lock_guard lock(s->mutex);
    if (s->version == seen) co_return false;
    seen_ = s->version;
    co_return true;
  }

  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // The current value, not marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  ~WatchSender() { drop(); }

  void send(T value) {
    std::vector<detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
  }
  // Changes the value in place; wakes receivers only when `f` returns true.
  template <typename F>
  void send_if_modified(F f) {
    std::vector<detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!f(state_->value)) return;
      ++state_->version;
      wake = state_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void drop() {
    if (!state_) return;
    std::vector<detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace tolvexan::base
