// The OpenH264 software encoder, tuned for screen content at low latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "host/capture/frame.hpp"

class ISVCEncoder;

namespace tolvexan::host {

// One H.264 access unit: every NAL unit of the picture with its start code.
using AccessUnit = std::vector<std::uint8_t>;

// Frames in 30 seconds at this rate (32-bit float product, saturated): the
// longest run of pictures between two IDR pictures.
std::uint32_t intra_period_frames(float frame_rate);

// The most threads OpenH264 encodes with; it takes no more.
inline constexpr std::uint32_t kMaxEncoderThreads = 4;

// Threads for an encoder on a computer with `processors` processors (0:
// unknown): one each, as many as kMaxEncoderThreads.
std::uint32_t encoder_threads(unsigned processors);

// Slices of a picture `height` rows high: two for each of the encoder's
// threads, which take them in turn, so that a thread whose slice was quick
// takes another while a busy one is still at work (a busy 1080p desktop is
// encoded in about 10% less time than in one slice a thread); no more than
// the picture's rows of macroblocks, and one on one thread. OpenH264 may
// encode a short picture in fewer.
std::uint32_t encoder_slices(std::uint32_t height, unsigned processors);

class OpenH264Encoder {
 public:
  using Instance = std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)>;

  // Creates the OpenH264 instance; it is initialised at the first encode.
  static Result<OpenH264Encoder> create(std::uint32_t width, std::uint32_t height, float frame_rate,
                                        std::uint32_t bitrate);
  // The same around an instance made elsewhere (tests pass a recording one).
  OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height, float frame_rate,
                  std::uint32_t bitrate);
  OpenH264Encoder(OpenH264Encoder&&) noexcept;
  OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;
  ~OpenH264Encoder();

  // Records a rate change for the next encode; only the last one counts.
  void set_rate(std::uint32_t bitrate, float frame_rate);

  // Nothing when the rate control skipped the frame. `at` is when the
  // picture is handed over, on any steady clock: the rate control shares
  // the bits out by the time between pictures (OpenH264 gives one picture
  // at most about twice the bits of an interval at the frame rate), so
  // that a screen that changes less often than the frame rate is not held
  // to one interval's bits a picture, which skipped pictures and left the
  // bitrate unspent.
  Result<std::optional<AccessUnit>> encode(const CapturedFrame& frame, bool keyframe,
                                           std::chrono::steady_clock::time_point at);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bitrate() const { return bitrate_; }
  float frame_rate() const { return frame_rate_; }

 private:
  Result<void> initialise();
  Result<void> apply_rate(std::uint32_t bitrate, float frame_rate);

  std::vector<std::uint8_t> picture_;
  Instance encoder_;
  bool initialised_ = false;
  bool pending_ = false;
  std::uint32_t pending_bitrate_ = 0;
  float pending_frame_rate_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  float frame_rate_ = 0;
  std::uint32_t bitrate_ = 0;
  bool encoded_once_ = false;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  long long last_timestamp_ms_ = -1;
};

}  // namespace tolvexan::host
