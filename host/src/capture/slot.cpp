#include "host/capture/slot.hpp"

#include <utility>

namespace tolvexan::host {

void FrameSlot::publish(CapturedFrame frame) {
  frame.sequence = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto shared = std::make_shared<const CapturedFrame>(std::move(frame));
  SharedFrame old;
  {
    std::lock_guard guard(lock_);
    old = std::exchange(frame_, std::move(shared));
  }
  changed_.notify_all();
  // `old` is released here, outside the lock, when this was its last holder.
}

SharedFrame FrameSlot::take_newer(std::uint64_t last_sequence, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(lock_);
  changed_.wait_until(guard, deadline,
                      [&] { return frame_ != nullptr && frame_->sequence > last_sequence; });
  if (frame_ != nullptr && frame_->sequence > last_sequence) return frame_;
  return nullptr;
}

SharedFrame FrameSlot::latest() const {
  std::lock_guard guard(lock_);
  return frame_;
}

}  // namespace tolvexan::host
