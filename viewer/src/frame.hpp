// Decoded pictures and the slot through which the decoder hands the newest
// one to the viewer window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvexan::viewer {

// One picture in tightly packed NV12: `y` holds height rows of width bytes,
// `uv` ceil(height/2) rows of 2*ceil(width/2) bytes, Cb then Cr. Immutable
// once shared.
struct DecodedFrame {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bt709 = false;       // else BT.601
  bool full_range = false;  // else limited range
};

struct FrameWithSerial {
  std::shared_ptr<const DecodedFrame> frame;
  std::uint64_t serial = 0;
};

// Shared by the window, the session, the receive task and the decoder. The
// decoder is the only writer; readers take the newest picture when they paint.
class DecodedFrameSlot {
 public:
  explicit DecodedFrameSlot(std::function<void()> repaint) : repaint_(std::move(repaint)) {}

  // Replaces the newest picture, counts it, then asks for a repaint.
  void publish(std::shared_ptr<const DecodedFrame> frame) {
    {
      std::lock_guard lock(frames_);
      latest_.swap(frame);
      serial_.fetch_add(1, std::memory_order_relaxed);
    }
    frame.reset();  // the previous picture, released outside the lock when unused elsewhere
    if (repaint_) repaint_();
  }

  // The newest picture and the count of pictures published up to it.
  std::optional<FrameWithSerial> latest_frame_with_serial() const {
    std::lock_guard lock(frames_);
    if (!latest_) return std::nullopt;
    return FrameWithSerial{latest_, serial_.load(std::memory_order_relaxed)};
  }

  std::uint64_t serial() const { return serial_.load(std::memory_order_relaxed); }

 private:
  std::function<void()> repaint_;
  mutable std::mutex frames_;
  std::shared_ptr<const DecodedFrame> latest_;
  std::atomic<std::uint64_t> serial_{0};
};

}  // namespace tolvexan::viewer
