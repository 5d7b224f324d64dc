// The synthetic test-pattern source: a moving picture that needs no monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "host/capture/slot.hpp"

namespace tolvexan::host {

// The duration of one frame: 1 / max(fps, 1) s, to the nearest nanosecond.
std::chrono::nanoseconds synthetic_frame_interval(std::uint32_t fps);

// TOLVEXAN_TEST_PATTERN holds exactly "busy": draw the noise field.
bool busy_test_pattern_from_env();

struct PatternSize {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool operator==(const PatternSize&) const = default;
};

// "WIDTHxHEIGHT" in decimal, each side 16 to 8192; anything else gives none.
std::optional<PatternSize> parse_test_pattern_size(std::string_view text);

// The test pattern's size: TOLVEXAN_TEST_PATTERN_SIZE when it holds a valid
// size (benchmarks at other resolutions), else 1280 x 720. A value that does
// not parse is logged and ignored.
PatternSize test_pattern_size_from_env();

// The picture for frame number `frame` (counting from 1): the frame number in
// binary in the top 16 rows, then seven colour bars with a white stripe that
// moves 8 pixels a frame. BGRA rows from the top.
std::vector<std::uint8_t> draw_test_pattern(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t frame);

// Overwrites the middle of the picture with random 16 x 16 blocks.
void draw_busy_noise(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     std::uint64_t frame);

struct SyntheticCaptureInputs {
  std::chrono::nanoseconds interval{33'333'333};
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FrameSlot> frames;
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  bool busy = false;
};

// Body of the thread "capture-synthetic": publishes frames paced against its
// start time until the stop flag is seen.
void run_synthetic_capture_thread(SyntheticCaptureInputs inputs);

// The running thread; destroying it sets the stop flag and joins.
class SyntheticCapture {
 public:
  // Starts "capture-synthetic" for a monitor of this size (rounded down to even).
  static Result<std::unique_ptr<SyntheticCapture>> start(std::shared_ptr<FrameSlot> frames,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, bool busy);
  ~SyntheticCapture();
  SyntheticCapture(const SyntheticCapture&) = delete;
  SyntheticCapture& operator=(const SyntheticCapture&) = delete;

 private:
  SyntheticCapture() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace tolvexan::host
