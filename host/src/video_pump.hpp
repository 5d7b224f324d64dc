// The video pump: captured pictures become H.264 access units at the rate the
// link can carry. Body of the thread "encoder" of one viewer's peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/watch.hpp"
#include "host/capture/scaler.hpp"
#include "host/capture/slot.hpp"
#include "host/encoder_clock.hpp"
#include "host/link_estimate.hpp"
#include "host/quality.hpp"
#include "host/video_encoder.hpp"

namespace tolvexan::host {

// One access unit as the encoder made it (Annex-B) and the time it stands for.
struct EncodedUnit {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{0};
};

inline constexpr std::size_t kUnitChannelCapacity = 3;

using ScreenSize = std::pair<std::uint32_t, std::uint32_t>;

struct VideoPumpInputs {
  std::shared_ptr<FrameSlot> frames;
  std::shared_ptr<std::atomic<bool>> video_stop;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted;
  std::shared_ptr<std::atomic<bool>> pin_passed;
  std::shared_ptr<LinkEstimate> link;
  base::WatchSender<std::optional<QualityStep>> current_quality;
  base::BoundedSender<EncodedUnit> units;
  base::WatchSender<ScreenSize> screen_size;
  // Nothing: the steady clock, and the environment's encoder choice.
  std::shared_ptr<EncoderClock> clock;
  std::shared_ptr<EncoderSupply> encoders;
};

// The pump's state across passes; run_video_pump drives it, tests step it.
class VideoPump {
 public:
  explicit VideoPump(VideoPumpInputs inputs);

  // One pass: at most one picture taken, at most one unit sent. False once the
  // pump has ended (stop flag, unit channel closed, or no encoder could be opened).
  bool pass();

 private:
  using Clock = EncoderClock::time_point;
  bool hold_off_running(Clock now) const { return hold_off_until_ && now < *hold_off_until_; }
  std::chrono::nanoseconds frame_interval() const;
  // Whether the frame rate lets a picture taken at `now` be encoded.
  bool frame_due(Clock now);
  bool open_encoder(const QualityStep& chosen, const CapturedFrame& frame);
  void encode_failed(const Error& error);

  VideoPumpInputs in_;
  std::optional<VideoEncoder> encoder_;
  QualityStep step_{};
  std::uint64_t last_sequence_ = 0;
  std::optional<ScreenSize> previous_size_;
  std::optional<Clock> last_unit_at_;
  double credit_ = 1.0;  // pictures the frame rate allows now (frame_due)
  std::optional<Clock> credit_at_;
  std::optional<Clock> last_resize_at_;
  std::optional<Clock> hold_off_until_;
  double backlog_bits_ = 0;
  Clock backlog_updated_at_;
  int failures_in_a_row_ = 0;
  bool hardware_warned_ = false;
  // A unit was dropped on a full channel: the next one must be a keyframe,
  // whatever the hold-off, or the viewer decodes against a missing reference.
  bool force_keyframe_ = false;
  Clock window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t window_units_ = 0;
  FrameScaler scaler_;
};

void run_video_pump(VideoPumpInputs inputs);

}  // namespace tolvexan::host
