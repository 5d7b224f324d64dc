// A hardware H.264 encoder transform of the graphics card, as the platform's
// media framework offers it: asynchronous, asking for input and announcing
// output through events that its user polls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

// Codec settings, applied through the transform's codec interface.
enum class CodecSetting {
  low_latency,        // boolean
  rate_control_mode,  // 0: constant bitrate
  mean_bitrate,       // bits per second
  b_picture_count,
  gop_size,           // frames between keyframes
  force_keyframe,     // 1: the next picture is a keyframe
};

struct CodecValue {
  enum class Kind { boolean, u32 } kind = Kind::u32;
  std::uint32_t value = 0;  // a boolean as 0 or 1

  static CodecValue boolean(bool on) { return {Kind::boolean, on ? 1u : 0u}; }
  static CodecValue u32(std::uint32_t v) { return {Kind::u32, v}; }
  friend bool operator==(const CodecValue&, const CodecValue&) = default;
};

// The H.264 output type: Baseline, progressive, square pixels.
struct H264OutputType {
  std::uint32_t bitrate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 1;  // over a denominator of 1
  std::uint32_t keyframe_interval = 0;
};

enum class TransformEventKind {
  need_input,   // one more input picture may be fed
  have_output,  // an output is ready to be taken
  error,        // the transform failed; `status` says why
  other,
};

struct TransformEvent {
  TransformEventKind kind = TransformEventKind::other;
  std::string status;  // for errors: the failure code and its text
};

enum class OutputStatus {
  sample,           // `bytes` holds the output sample's contents (possibly none)
  stream_change,    // the output type must be chosen again
  need_more_input,  // nothing to take
};

struct TransformOutput {
  OutputStatus status = OutputStatus::need_more_input;
  bool has_sample = false;
  std::vector<std::uint8_t> bytes;
};

class HardwareTransform {
 public:
  virtual ~HardwareTransform() = default;

  // The transform's friendly name; empty when it cannot be read.
  virtual std::string friendly_name() const = 0;

  virtual Result<void> set_codec_value(CodecSetting setting, CodecValue value) = 0;
  virtual Result<void> set_output_type(const H264OutputType& type) = 0;
  // Picks the first NV12 input type that the transform offers and sets it
  // with this size and rate; false when it offers none.
  virtual Result<bool> set_nv12_input_type(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t frame_rate_numerator) = 0;
  // The transform allocates its own output samples.
  virtual Result<bool> provides_samples() = 0;
  // Begin-streaming and start-of-stream notifications.
  virtual Result<void> begin_streaming() = 0;

  // The next waiting event, without waiting; nothing when none is waiting.
  virtual Result<std::optional<TransformEvent>> poll_event() = 0;
  // Takes one output; without own samples, a buffer of `buffer_bytes` is offered.
  virtual Result<TransformOutput> process_output(std::size_t buffer_bytes) = 0;
  // Sets the transform's first available output type (after a stream change).
  virtual Result<void> use_first_available_output_type() = 0;
  // Feeds one NV12 picture; times in 100-nanosecond units.
  virtual Result<void> process_input(std::span<const std::uint8_t> nv12, std::int64_t sample_time,
                                     std::int64_t sample_duration) = 0;
  // End-of-stream and end-of-streaming notifications; failures are ignored.
  virtual void end_stream() = 0;
};

// Starts the media framework, finds the best hardware H.264 encoder that takes
// NV12, activates it and unlocks its asynchronous mode; the framework is shut
// down again when the transform is destroyed or opening fails. Errors: "no
// hardware H.264 encoder", "{name} isn't asynchronous", or the platform's.
Result<std::unique_ptr<HardwareTransform>> open_hardware_h264_encoder();

}  // namespace tolvexan::os
