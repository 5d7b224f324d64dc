// What a peer connection has received and handed on that its readers have
// not finished with. Each received message holds a claim on its bytes until
// the last copy of it goes; while the claims pass the limit, the connection
// takes nothing more from SCTP. A stall that lasts is told once, so that a
// reader that keeps messages for good shows in the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <functional>
#include <memory>

namespace tolvexan::rtc {

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  // What a message costs beyond its bytes: the bookkeeping that carries it.
  static constexpr std::size_t kMessageOverhead = 256;

  // `resume` runs, on whatever thread releases the claim that brings the
  // total under the limit, after may_take() has said no; it must only post.
  ReadAhead(std::size_t limit, std::function<void()> resume) : limit_(limit), resume_(std::move(resume)) {}

  // A claim on a message of `bytes`, released when the handle goes.
  std::shared_ptr<const void> claim(std::size_t bytes) {
    const std::size_t cost = bytes + kMessageOverhead;
    const std::size_t now = unread_.fetch_add(cost) + cost;
    std::size_t most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    return std::shared_ptr<const void>(this, [self = shared_from_this(), cost](const void*) { self->release(cost); });
  }

  using Clock = std::chrono::steady_clock;
  // How long the readers may hold the limit before the stall is told.
  static constexpr std::chrono::seconds kStallWarning{10};

  // Whether the next message may be taken; when not, resume follows once it
  // may. A refusal at `now` begins a stall unless one is on; a yes ends it.
  // On the connection's strand only, as is overdue().
  bool may_take(Clock::time_point now) {
    if (unread_.load() < limit_) return stall_ended();
    waiting_.store(true);
    // A release between the two reads may have missed the flag.
    if (unread_.load() < limit_) return stall_ended();
    if (!stalled_since_) {
      stalled_since_ = now;
      stall_told_ = false;
    }
    return false;
  }

  // The length of the stall on at `now`, once: when it has lasted
  // kStallWarning and was not told before.
  std::optional<Clock::duration> overdue(Clock::time_point now) {
    if (!stalled_since_ || stall_told_ || unread_.load() < limit_ || now - *stalled_since_ < kStallWarning) {
      return std::nullopt;
    }
    stall_told_ = true;
    return now - *stalled_since_;
  }

  // A stall is on that has not been told yet.
  bool stall_pending() const { return stalled_since_ && !stall_told_; }

  std::size_t unread() const { return unread_.load(); }
  std::size_t most() const { return most_.load(); }

 private:
  void release(std::size_t cost) {
    const std::size_t before = unread_.fetch_sub(cost);
    if (before - cost < limit_ && waiting_.exchange(false) && resume_) resume_();
  }

  bool stall_ended() {
    stalled_since_.reset();
    return true;
  }

  const std::size_t limit_;
  const std::function<void()> resume_;
  std::atomic<std::size_t> unread_{0};
  std::atomic<std::size_t> most_{0};
  std::atomic<bool> waiting_{false};
  std::optional<Clock::time_point> stalled_since_;
  bool stall_told_ = false;
};

}  // namespace tolvexan::rtc
