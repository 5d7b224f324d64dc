// The latest-frame mailbox between a capture thread and the video pump.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

  // A buffer of `bytes` bytes for a frame's pixels: that of a frame published
  // here which no one holds any more when there is one (with what it held),
  // else a new one. A source that fills every byte of each frame so makes a
  // picture without allocating and faulting in megabytes of fresh memory.
  std::vector<std::uint8_t> spare_pixels(std::size_t bytes);

  // Buffers kept for spare_pixels: one in the slot, one being encoded and
  // one being filled are all a steady capture has.
  static constexpr std::size_t kMaxSpares = 2;

 private:
  struct Spares {
    std::mutex lock;  // "frame spares": held only to move a buffer in or out
    std::vector<std::vector<std::uint8_t>> buffers;
    bool wanted = false;  // a source asks for them: else none are kept
  };

  mutable std::mutex lock_;  // "frame slot": held only to swap or copy the reference
  std::condition_variable changed_;
  SharedFrame frame_;
  std::atomic<std::uint64_t> counter_{0};
  // Shared with the frames' deleters, which give their buffers back even
  // when a frame outlives the slot (then they go with the last frame).
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
};

}  // namespace tolvexan::host
