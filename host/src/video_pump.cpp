#include "host/video_pump.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kVideoPumpLog = "tolvexan_host::peer";
using namespace std::chrono_literals;

constexpr auto kIdleSleep = 50ms;
constexpr auto kTakeLimit = 200ms;
constexpr auto kStaticResend = 1s;
constexpr auto kResizeHold = 5s;
constexpr auto kBacklogLimit = 200ms;
constexpr auto kKeyframeBacklogLimit = 50ms;
constexpr auto kMaxShedSleep = 100ms;
constexpr auto kDefaultInterval = std::chrono::nanoseconds(33'333'333);
// The frame rate as credit: pictures are earned at the applied frame rate and
// each unit spends one. A picture is encoded with three quarters of one in
// hand, so that a capture at the same rate whose pictures come a little early
// loses none; at most two are saved up, so after a still screen two pictures
// may follow each other at the capture's rate, and over any longer stretch
// the units keep to the frame rate.
constexpr double kCreditToEncode = 0.75;
constexpr double kMaxCredit = 2.0;

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

double to_seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VideoPump::VideoPump(VideoPumpInputs inputs) : in_(std::move(inputs)) {
  if (!in_.clock) in_.clock = EncoderClock::system();
  if (!in_.encoders) in_.encoders = std::make_shared<EncoderSupply>();
  backlog_updated_at_ = in_.clock->now();
  window_start_ = backlog_updated_at_;
}

std::chrono::nanoseconds VideoPump::frame_interval() const {
  if (step_.fps <= 0) return kDefaultInterval;  // no encoder opened yet
  return seconds(1.0 / std::max(static_cast<double>(step_.fps), 1.0));
}

bool VideoPump::frame_due(Clock now) {
  const double fps = step_.fps > 0 ? static_cast<double>(step_.fps) : 1.0 / to_seconds(kDefaultInterval);
  if (credit_at_ && now > *credit_at_) credit_ = std::min(credit_ + to_seconds(now - *credit_at_) * fps, kMaxCredit);
  credit_at_ = now;
  return credit_ >= kCreditToEncode;
}

bool VideoPump::open_encoder(const QualityStep& chosen, const CapturedFrame& frame) {
  auto opened = in_.encoders->open(chosen.width, chosen.height, chosen.fps, chosen.bitrate);
  if (!opened) {
    TVX_ERROR(kVideoPumpLog, "encoder: {}", opened.error().to_string());
    return false;
  }
  const bool had_size = step_.width != 0;
  if (had_size && (chosen.width != step_.width || chosen.height != step_.height)) {
    last_resize_at_ = in_.clock->now();
  }
  TVX_INFO(kVideoPumpLog, "encoder ready width={} height={} screen={}x{} kind={}", chosen.width,
           chosen.height, frame.width, frame.height, encoder_kind_name(opened->kind()));
  encoder_.emplace(std::move(*opened));
  step_ = chosen;
  in_.current_quality.send(step_);
  in_.keyframe_wanted->store(true);
  hold_off_until_.reset();
  return true;
}

void VideoPump::encode_failed(const Error& error) {
  const EncoderKind kind = encoder_->kind();
  in_.encoders->encode_failed(*encoder_);
  if (failures_in_a_row_ == 0) {
    TVX_WARN(kVideoPumpLog, "encode: {} kind={}", error.to_string(), encoder_kind_name(kind));
  } else {
    TVX_DEBUG(kVideoPumpLog, "encode: {} kind={}", error.to_string(), encoder_kind_name(kind));
  }
  if (kind == EncoderKind::mediafoundation && in_.encoders->software_only() && !hardware_warned_) {
    hardware_warned_ = true;
    TVX_WARN(kVideoPumpLog, "the graphics card's encoder failed {} times: OpenH264 from now on",
             EncoderSupply::kHardwareFailures);
  }
  encoder_.reset();
  ++failures_in_a_row_;
}

bool VideoPump::pass() {
  auto& clock = *in_.clock;
  if (in_.video_stop->load() || in_.units.is_closed()) return false;
  if (!in_.pin_passed->load()) {
    clock.sleep_for(kIdleSleep);
    return true;
  }

  // A picture is taken the moment it is captured and either encoded at once
  // or skipped, never held back to a tick of the pump's own: a tick that does
  // not line up with the capture's would make every picture wait up to a
  // whole interval in the slot before it is encoded.
  const auto interval = frame_interval();
  SharedFrame frame = in_.frames->take_newer(last_sequence_, kTakeLimit);
  if (!frame) {
    frame = in_.frames->latest();
    if (!frame) return true;
    const auto now = clock.now();
    const bool reuse = !last_unit_at_ || now - *last_unit_at_ >= kStaticResend ||
                       ((in_.keyframe_wanted->load() || force_keyframe_) && !hold_off_running(now));
    if (!reuse) return true;
  }

  last_sequence_ = frame->sequence;
  if (!frame_due(clock.now())) return true;  // over the frame rate: this picture is skipped
  TVX_TRACE("tolvexan_host::frames", "frame {} taken at {} us", frame->sequence, monotonic_us());
  const ScreenSize size{frame->width, frame->height};
  if (!previous_size_ || *previous_size_ != size) in_.screen_size.send(size);
  previous_size_ = size;

  const double estimate = static_cast<double>(in_.link->bps());
  const std::uint64_t current = step_.step;  // 0 before the first encoder
  QualityStep chosen = pick_quality_step(estimate, frame->width, frame->height, current);
  if (chosen.step != current && last_resize_at_ && clock.now() - *last_resize_at_ < kResizeHold) {
    chosen = quality_at_step(estimate, frame->width, frame->height, current);
  }

  if (!encoder_ || chosen.width != encoder_->width() || chosen.height != encoder_->height()) {
    if (!open_encoder(chosen, *frame)) return false;
  }

  auto now = clock.now();
  const double applied = static_cast<double>(std::max<std::uint32_t>(step_.bitrate, 1));
  backlog_bits_ = std::max(0.0, backlog_bits_ - to_seconds(now - backlog_updated_at_) * applied);
  backlog_updated_at_ = now;
  const auto delay = seconds(backlog_bits_ / applied);
  const bool wanted = in_.keyframe_wanted->load();
  if (delay > kBacklogLimit) {
    clock.sleep_for(std::min<std::chrono::nanoseconds>(delay - kBacklogLimit, kMaxShedSleep));
    return true;
  }
  if ((force_keyframe_ || (wanted && !hold_off_running(now))) && delay > kKeyframeBacklogLimit) {
    clock.sleep_for(
        std::min<std::chrono::nanoseconds>(delay - kKeyframeBacklogLimit, kMaxShedSleep));
    return true;
  }

  const bool same_rate = chosen.step == step_.step &&
                         chosen.bitrate >= 0.9 * applied && chosen.bitrate <= 1.1 * applied &&
                         std::fabs(chosen.fps - step_.fps) < 2.0f;
  if (!same_rate) {
    TVX_DEBUG(kVideoPumpLog, "quality link_kbps={} kbps={} fps={}", chosen.estimate / 1000,
              chosen.bitrate / 1000, chosen.fps);
    encoder_->set_rate(chosen.bitrate, chosen.fps);
    step_ = chosen;
    in_.current_quality.send(step_);
  }

  bool keyframe = false;
  if (force_keyframe_) {
    // Not held off: the viewer has a gap and no reference until this one.
    in_.keyframe_wanted->store(false);
    keyframe = true;
  } else if (!hold_off_running(now) && delay <= kKeyframeBacklogLimit) {
    keyframe = in_.keyframe_wanted->exchange(false);
  }

  std::optional<CapturedFrame> scaled;
  if (frame->width != encoder_->width() || frame->height != encoder_->height()) {
    auto r = scale_frame(scaler_, *frame, encoder_->width(), encoder_->height());
    if (!r) {
      TVX_WARN(kVideoPumpLog, "scaling: {}", r.error().to_string());
      return true;
    }
    scaled = std::move(*r);
  }
  const CapturedFrame& picture = scaled ? *scaled : *frame;

  auto encoded = encoder_->encode(picture, keyframe, clock.now());
  if (!encoded) {
    encode_failed(encoded.error());
    return true;
  }
  if (!*encoded) {
    if (keyframe) in_.keyframe_wanted->store(true);
    return true;
  }
  std::vector<std::uint8_t> data = std::move(**encoded);

  now = clock.now();
  // Stage timestamp of the glass-to-glass measurement, on the monotonic
  // clock that every process of this computer shares.
  TVX_TRACE("tolvexan_host::frames", "frame {} encoded at {} us bytes={} keyframe={}", frame->sequence,
            monotonic_us(), data.size(), keyframe);
  const std::uint64_t n = data.size();
  const double bits = 8.0 * static_cast<double>(n);
  window_bytes_ += n;
  ++window_units_;
  const double window_s = to_seconds(now - window_start_);
  if (window_s >= 1.0) {
    TVX_DEBUG(kVideoPumpLog, "encoder output kbps={} fps={} target_kbps={}",
              static_cast<std::uint64_t>(static_cast<double>(window_bytes_) * 8 / window_s / 1000),
              static_cast<std::uint64_t>(static_cast<double>(window_units_) / window_s),
              encoder_->bitrate() / 1000);
    window_start_ = now;
    window_bytes_ = 0;
    window_units_ = 0;
  }
  if (keyframe) {
    TVX_DEBUG(kVideoPumpLog, "keyframe sent bytes={}", n);
    const double rate = static_cast<double>(std::max<std::uint32_t>(encoder_->bitrate(), 1));
    hold_off_until_ = now + seconds(std::clamp(2.0 * bits / rate, 1.0, 5.0));
    force_keyframe_ = false;
  }
  std::chrono::nanoseconds duration = interval;
  if (last_unit_at_) {
    duration = std::clamp<std::chrono::nanoseconds>(now - *last_unit_at_, 1ms, 1s);
  }
  backlog_bits_ += bits;
  EncodedUnit unit{std::move(data), duration};
  if (in_.units.try_send(unit) == base::BoundedSender<EncodedUnit>::TrySend::full) {
    in_.keyframe_wanted->store(true);
    force_keyframe_ = true;
  }
  failures_in_a_row_ = 0;
  last_unit_at_ = now;
  credit_ -= 1.0;
  return true;
}

void run_video_pump(VideoPumpInputs inputs) {
  VideoPump pump(std::move(inputs));
  while (pump.pass()) {
  }
}

}  // namespace tolvexan::host
