// The hardware H.264 encoder of the graphics card, driven through the
// platform's asynchronous encoder transform.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/capture/frame.hpp"
#include "host/encode.hpp"
#include "host/encoder_clock.hpp"
#include "tolvexan/os/hardware_encoder.hpp"

namespace tolvexan::host {

// Drops access unit delimiters and filler data and marks a Baseline sequence
// parameter set as Constrained Baseline.
AccessUnit tidy_access_unit(const std::vector<std::uint8_t>& bytes);

// Interleaves the chroma planes of an I420 picture into NV12.
void i420_to_nv12(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* nv12);

// Frame-rate numerator of the media types: rounded, halves away from zero, at least 1.
std::uint32_t mf_frame_rate_numerator(float frame_rate);
// Sample duration in 100-nanosecond units.
std::int64_t mf_sample_duration(float frame_rate);

class MfEncoder {
 public:
  // How long one encode waits for an input request and for output.
  static constexpr std::chrono::milliseconds kDeadline{60};

  static Result<MfEncoder> open(std::uint32_t width, std::uint32_t height, float frame_rate,
                                std::uint32_t bitrate);
  // Sets up an already opened transform (tests pass a scripted one).
  static Result<MfEncoder> open_with(std::unique_ptr<os::HardwareTransform> transform,
                                     std::uint32_t width, std::uint32_t height, float frame_rate,
                                     std::uint32_t bitrate, std::shared_ptr<EncoderClock> clock);

  MfEncoder(MfEncoder&&) noexcept;
  MfEncoder& operator=(MfEncoder&&) noexcept;
  ~MfEncoder();

  // At most one access unit per call; nothing when the transform had none.
  Result<std::optional<AccessUnit>> encode(const CapturedFrame& frame, bool keyframe);
  // Never fails: a refused bitrate is logged and tried again on the next call.
  void set_bitrate(std::uint32_t bitrate, float frame_rate);

  // Handles the transform's events until the deadline, or until the events
  // that were waiting have been handled.
  Result<void> pump_events(EncoderClock::time_point deadline);
  // Counts calls without output; an error once they are 15 or more and the
  // last output is 2 s or more ago.
  Result<std::optional<AccessUnit>> check_stalled(std::optional<AccessUnit> taken);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bitrate() const { return bitrate_; }
  const std::string& name() const { return name_; }
  std::uint32_t input_credits() const { return input_credits_; }

 private:
  MfEncoder() = default;
  Result<void> take_output();
  std::optional<AccessUnit> pop_output();

  std::deque<AccessUnit> output_;
  std::vector<std::uint8_t> picture_;
  std::vector<std::uint8_t> nv12_;
  std::string name_;
  EncoderClock::time_point start_{};
  EncoderClock::time_point last_output_{};
  std::uint32_t no_output_count_ = 0;
  std::unique_ptr<os::HardwareTransform> transform_;
  std::shared_ptr<EncoderClock> clock_;
  std::uint32_t input_credits_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  float frame_rate_ = 0;
  std::uint32_t bitrate_ = 0;
  bool provides_samples_ = false;
};

}  // namespace tolvexan::host
