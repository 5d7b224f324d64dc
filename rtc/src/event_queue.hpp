// Runs a peer connection's events through the user's poster one at a time
// and in the order they were pushed, whatever executor the poster uses.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(Poster post) : post_(std::move(post)) {}

  void push(std::function<void()> event) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(event));
      if (scheduled_) return;
      scheduled_ = true;
    }
    post_([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    while (true) {
      std::function<void()> event;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          scheduled_ = false;
          return;
        }
        event = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        event();
      } catch (...) {
        // A handler's exception must not stop the events behind it.
      }
    }
  }

  Poster post_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace tolvexan::rtc
