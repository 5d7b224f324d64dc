// The latest-frame mailbox between a capture thread and the video pump.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/capture/frame.hpp"

namespace tolvexan::host {

using SharedFrame = std::shared_ptr<const CapturedFrame>;

// Keeps only the newest frame and numbers the frames it receives: 1 for the
// first, one more for each further one, across source switches. One capture
// thread publishes at a time; any number of threads read.
class FrameSlot {
 public:
  FrameSlot() = default;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  // Stamps the frame with the next sequence, stores it and wakes every waiter.
  void publish(CapturedFrame frame);

  // A frame whose sequence is greater than last_sequence, waiting at most
  // timeout (measured from the call) for one; nothing when none came in time.
  // 0 accepts any frame.
  SharedFrame take_newer(std::uint64_t last_sequence, std::chrono::nanoseconds timeout);

  // The current frame whatever its age; nothing before the first publish.
  SharedFrame latest() const;

  // The last sequence number handed out (0 before the first publish).
  std::uint64_t last_sequence() const { return counter_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex lock_;  // "frame slot": held only to swap or copy the reference
  std::condition_variable changed_;
  SharedFrame frame_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace tolvexan::host
