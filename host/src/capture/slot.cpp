#include "host/capture/slot.hpp"

#include <algorithm>
#include <utility>

namespace tolvexan::host {

void FrameSlot::publish(CapturedFrame frame) {
  frame.sequence = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The last holder's release hands the pixel buffer back for the frames to come.
  SharedFrame shared(new CapturedFrame(std::move(frame)),
                     [spares = std::weak_ptr<Spares>(spares_)](const CapturedFrame* done) {
                       std::unique_ptr<CapturedFrame> owned(const_cast<CapturedFrame*>(done));
                       auto kept = spares.lock();
                       if (!kept || owned->pixels.capacity() == 0) return;
                       std::lock_guard guard(kept->lock);
                       if (kept->wanted && kept->buffers.size() < kMaxSpares) {
                         kept->buffers.push_back(std::move(owned->pixels));
                       }
                     });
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

std::vector<std::uint8_t> FrameSlot::spare_pixels(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard guard(spares_->lock);
    spares_->wanted = true;
    auto& buffers = spares_->buffers;
    // One as large as the frame first: a buffer that must grow is as good as a new one.
    auto fits = std::find_if(buffers.begin(), buffers.end(), [&](const auto& b) { return b.capacity() >= bytes; });
    if (fits != buffers.end()) {
      buffer = std::move(*fits);
      buffers.erase(fits);
    } else if (!buffers.empty()) {
      buffers.clear();  // of another size: the screen changed its size
    }
  }
  buffer.resize(bytes);
  return buffer;
}

SharedFrame FrameSlot::latest() const {
  std::lock_guard guard(lock_);
  return frame_;
}

}  // namespace tolvexan::host
