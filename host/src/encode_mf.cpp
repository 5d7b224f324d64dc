/*
 * Drives a hardware H.264 transform that announces by events when it wants input and when it has
 * output. Opening sets the codec values, then the output type, then the input type, and starts the
 * stream. Each encode first collects waiting events, needs an input credit from them, converts the
 * BGRA picture to I420 and on to NV12, submits it and waits a bounded time for a result. Finished
 * units pass through a queue, so a call may return the unit of an earlier picture. A stall check
 * on the way out turns a long silence into an error.
 */
#include "host/encode_mf.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "host/encode_convert.hpp"
#include "host/saturate.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kEncodeMfLog = "tolvexan_host::encode_mf";
// Both limits must be reached before silence counts as a stall: at 60 calls a second 15 calls pass
// in a quarter of a second, and with rare calls 2 seconds pass after a single miss.
constexpr std::uint32_t kStallCalls = 15;
constexpr std::chrono::seconds kStallTime{2};

class SystemClock final : public EncoderClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<EncoderClock> EncoderClock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// Cuts the stream at its start codes and copies the units across, leaving out types 9 (access unit
// delimiter) and 12 (filler data). Bytes before the first start code are dropped, so input without
// one gives an empty result. The extra zero of a four-byte start code counts as the tail of the
// unit before it: 00 00 00 01 67 at the front comes out as 00 00 01 67.
AccessUnit tidy_access_unit(const std::vector<std::uint8_t>& bytes) {
  // Unit starts: the first of the last two zeros before each 0x01 that
  // follows at least two zeros.
  std::vector<std::size_t> starts;
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    if (bytes[i] == 1 && bytes[i - 1] == 0 && bytes[i - 2] == 0) starts.push_back(i - 2);
  }
  AccessUnit out;
  out.reserve(bytes.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    const std::size_t header = begin + 3;
    // A start code with nothing after it has no header byte to read, so it is copied as it stands.
    if (header >= end) {
      out.insert(out.end(), bytes.begin() + begin, bytes.begin() + end);
      continue;
    }
    const int type = bytes[header] & 0x1F;
    if (type == 9 || type == 12) continue;
    const std::size_t at = out.size();
    out.insert(out.end(), bytes.begin() + begin, bytes.begin() + end);
    // In a sequence parameter set (type 7) the profile follows the header and the constraint flags
    // follow the profile, at offset 3 + 1 + 1 = 5. For profile 66, Baseline, 0x40 sets
    // constraint_set1_flag, which marks the stream as Constrained Baseline.
    if (type == 7 && header + 2 < end && bytes[header + 1] == 66) out[at + 5] |= 0x40;
  }
  return out;
}

void i420_to_nv12(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* nv12) {
  const std::size_t luma = std::size_t{width} * height;
  std::memcpy(nv12, i420, luma);
  const std::uint8_t* u = i420 + luma;
  const std::uint8_t* v = u + luma / 4;
  std::uint8_t* uv = nv12 + luma;
  for (std::size_t i = 0; i < luma / 4; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

// Whole frames a second, at least 1: 29.97 gives 30, while 0.2 and NaN give 1, as NaN fails the
// comparison.
std::uint32_t mf_frame_rate_numerator(float frame_rate) {
  const float rounded = std::round(frame_rate);
  return saturating_u32(rounded >= 1.0f ? rounded : 1.0f);
}

// In units of 100 ns: 25 frames a second give 400,000. Rates below 1 count as 1, which also keeps
// zero out of the division.
std::int64_t mf_sample_duration(float frame_rate) {
  const float rate = frame_rate >= 1.0f ? frame_rate : 1.0f;
  return saturating_cast<std::int64_t>(10'000'000.0f / rate);
}

Result<MfEncoder> MfEncoder::open(std::uint32_t width, std::uint32_t height, float frame_rate,
                                  std::uint32_t bitrate) {
  TVX_TRY(auto transform, os::open_hardware_h264_encoder());
  return open_with(std::move(transform), width, height, frame_rate, bitrate, EncoderClock::system());
}

Result<MfEncoder> MfEncoder::open_with(std::unique_ptr<os::HardwareTransform> transform,
                                       std::uint32_t width, std::uint32_t height, float frame_rate,
                                       std::uint32_t bitrate, std::shared_ptr<EncoderClock> clock) {
  using os::CodecSetting;
  using os::CodecValue;
  std::string name = transform->friendly_name();
  if (name.empty()) name = "hardware encoder";
  const std::uint32_t interval = saturating_u32(30.0f * frame_rate);
  const struct {
    const char* label;
    CodecSetting setting;
    CodecValue value;
  } settings[] = {
      {"low latency", CodecSetting::low_latency, CodecValue::boolean(true)},
      {"constant bitrate", CodecSetting::rate_control_mode, CodecValue::u32(0)},
      {"bitrate", CodecSetting::mean_bitrate, CodecValue::u32(bitrate)},
      {"no B-frames", CodecSetting::b_picture_count, CodecValue::u32(0)},
      {"keyframe interval", CodecSetting::gop_size, CodecValue::u32(interval)},
  };
  // A refused setting is only logged, and opening goes on with whatever the transform uses
  // instead.
  for (const auto& s : settings) {
    if (auto r = transform->set_codec_value(s.setting, s.value); !r) {
      TVX_INFO(kEncodeMfLog, "{}: {} refused ({})", name, s.label, r.error().to_string());
    }
  }
  const std::uint32_t numerator = mf_frame_rate_numerator(frame_rate);
  TVX_CHECK(transform->set_output_type({bitrate, width, height, numerator, interval}));
  TVX_TRY(const bool nv12, transform->set_nv12_input_type(width, height, numerator));
  if (!nv12) return Error(fmt::format("{} takes no NV12", name));
  TVX_TRY(const bool provides, transform->provides_samples());
  TVX_CHECK(transform->begin_streaming());
  TVX_INFO(kEncodeMfLog, "hardware H.264 encoder name={} width={} height={}", name, width, height);

  MfEncoder e;
  const std::size_t bytes = std::size_t{width} * height * 3 / 2;
  e.picture_.assign(bytes, 0);
  e.nv12_.assign(bytes, 0);
  e.name_ = std::move(name);
  e.clock_ = std::move(clock);
  e.start_ = e.clock_->now();
  e.last_output_ = e.start_;
  e.transform_ = std::move(transform);
  e.width_ = width;
  e.height_ = height;
  e.frame_rate_ = frame_rate;
  e.bitrate_ = bitrate;
  e.provides_samples_ = provides;
  return e;
}

MfEncoder::MfEncoder(MfEncoder&&) noexcept = default;
// The stream being replaced is ended before its transform is released. The source is left with a
// null transform_, so its destructor does not end the stream that moved here.
MfEncoder& MfEncoder::operator=(MfEncoder&& other) noexcept {
  if (this != &other) {
    if (transform_) transform_->end_stream();
    output_ = std::move(other.output_);
    picture_ = std::move(other.picture_);
    nv12_ = std::move(other.nv12_);
    name_ = std::move(other.name_);
    start_ = other.start_;
    last_output_ = other.last_output_;
    no_output_count_ = other.no_output_count_;
    transform_ = std::move(other.transform_);
    clock_ = std::move(other.clock_);
    input_credits_ = other.input_credits_;
    width_ = other.width_;
    height_ = other.height_;
    frame_rate_ = other.frame_rate_;
    bitrate_ = other.bitrate_;
    provides_samples_ = other.provides_samples_;
  }
  return *this;
}

MfEncoder::~MfEncoder() {
  if (transform_) transform_->end_stream();
}

Result<void> MfEncoder::take_output() {
  // A transform that brings its own samples needs no buffer; otherwise one of two bytes a pixel is
  // asked for, 4,147,200 bytes at 1920 x 1080.
  const std::size_t buffer = provides_samples_ ? 0 : std::size_t{width_} * height_ * 2;
  TVX_TRY(auto out, transform_->process_output(buffer));
  switch (out.status) {
    case os::OutputStatus::stream_change:
      return transform_->use_first_available_output_type();
    case os::OutputStatus::need_more_input:
      return {};
    case os::OutputStatus::sample:
      break;
  }
  if (out.has_sample) {
    AccessUnit unit = tidy_access_unit(out.bytes);
    if (!unit.empty()) output_.push_back(std::move(unit));
  }
  return {};
}

// Waits for a first event until the deadline, then handles events until none is left. A deadline
// of now therefore empties the queue without sleeping.
Result<void> MfEncoder::pump_events(EncoderClock::time_point deadline) {
  bool handled = false;
  for (;;) {
    TVX_TRY(auto event, transform_->poll_event());
    if (!event) {
      if (handled || clock_->now() >= deadline) return {};
      clock_->sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    handled = true;
    switch (event->kind) {
      case os::TransformEventKind::need_input:
        ++input_credits_;
        break;
      case os::TransformEventKind::have_output:
        TVX_CHECK(take_output());
        break;
      case os::TransformEventKind::error:
        return Error(fmt::format("{} failed: {}", name_, event->status));
      case os::TransformEventKind::other:
        break;
    }
  }
}

std::optional<AccessUnit> MfEncoder::pop_output() {
  if (output_.empty()) return std::nullopt;
  AccessUnit unit = std::move(output_.front());
  output_.pop_front();
  return unit;
}

// Passes a unit through and restarts both stall measures; a miss below either limit returns an
// empty optional, not an error.
Result<std::optional<AccessUnit>> MfEncoder::check_stalled(std::optional<AccessUnit> taken) {
  const auto now = clock_->now();
  if (taken) {
    last_output_ = now;
    no_output_count_ = 0;
    return taken;
  }
  ++no_output_count_;
  const auto since = now > last_output_ ? now - last_output_ : EncoderClock::time_point::duration{};
  if (no_output_count_ >= kStallCalls && since >= kStallTime) {
    const float seconds = std::chrono::duration<float>(since).count();
    return Error(fmt::format("{} gave nothing back for {} frames ({:.1f} s)", name_,
                             no_output_count_, seconds));
  }
  return std::optional<AccessUnit>{};
}

Result<std::optional<AccessUnit>> MfEncoder::encode(const CapturedFrame& frame, bool keyframe) {
  TVX_CHECK(check_frame_for_encoder(frame, width_, height_));
  auto deadline = clock_->now() + kDeadline;
  TVX_CHECK(pump_events(clock_->now()));
  while (input_credits_ == 0) {
    // An earlier picture's unit may still be waiting, so it is returned even though this frame is
    // not submitted.
    if (clock_->now() >= deadline) return check_stalled(pop_output());  // the frame is skipped
    TVX_CHECK(pump_events(deadline));
  }

  convert_bgra_to_i420(frame.pixels.data(), width_, height_, picture_.data());
  i420_to_nv12(picture_.data(), width_, height_, nv12_.data());
  // Must precede process_input, so that the request is in place for this picture.
  if (keyframe) {
    (void)transform_->set_codec_value(os::CodecSetting::force_keyframe, os::CodecValue::u32(1));
  }
  const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - start_);
  TVX_CHECK(transform_->process_input(nv12_, since_start.count() / 100, mf_sample_duration(frame_rate_)));
  // Spent only after the transform has accepted the picture.
  --input_credits_;

  deadline = clock_->now() + kDeadline;
  while (output_.empty()) {
    if (clock_->now() >= deadline) return check_stalled(std::nullopt);
    TVX_CHECK(pump_events(deadline));
  }
  return check_stalled(pop_output());
}

// The new frame rate changes only the duration given to later samples; the output type keeps the
// rate it was opened with. After a refusal bitrate_ keeps its old value, so asking again for the
// same rate tries again.
void MfEncoder::set_bitrate(std::uint32_t bitrate, float frame_rate) {
  frame_rate_ = frame_rate;
  if (bitrate == bitrate_) return;
  if (auto r = transform_->set_codec_value(os::CodecSetting::mean_bitrate, os::CodecValue::u32(bitrate)); r) {
    bitrate_ = bitrate;
  } else {
    TVX_WARN(kEncodeMfLog, "{}: bitrate {}: {}", name_, bitrate, r.error().to_string());
  }
}

}  // namespace tolvexan::host
