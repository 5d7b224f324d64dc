// The asynchronous tasks of one viewer's peer: keyframe requests from the
// viewer's RTCP, the media writer between the video pump and the track, and
// the dispatcher that serves each data channel the viewer opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "host/control.hpp"
#include "host/peer_channel.hpp"
#include "host/terminal.hpp"
#include "host/video_pump.hpp"
#include "tolvexan/rtc/rtcp.hpp"
#include "tolvexan/rtc/track.hpp"

namespace tolvexan::host {

// Accepts at most one keyframe request a second.
class KeyframeRequestFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMinGap = std::chrono::seconds(1);

  // The kind ("PLI" or "FIR") of the batch's first request when it is
  // accepted at `now`; nothing for a batch without one or a request too soon
  // after the last accepted one.
  std::optional<std::string_view> accept(const std::vector<rtc::rtcp::Packet>& batch, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// Reads the viewer's RTCP about the track until that fails.
base::Task<void> forward_keyframe_requests(std::shared_ptr<rtc::LocalVideoTrack> track,
                                           std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                           std::function<KeyframeRequestFilter::Clock::time_point()> now = {});

// What the media writer uses of the track and its sender.
struct VideoOutput {
  std::function<Result<rtc::SendParameters>()> parameters;
  std::function<std::vector<std::uint32_t>()> ssrcs;
  std::function<Result<void>(std::span<const std::uint8_t>, std::chrono::nanoseconds, std::uint32_t, std::uint8_t)>
      write;
  static VideoOutput of(std::shared_ptr<rtc::RtpSender> sender, std::shared_ptr<rtc::LocalVideoTrack> track);
};

// Waits until the sender has a negotiated codec (polling every `poll`), asks
// for a keyframe, then writes every unit with its duration until the unit
// channel closes.
base::Task<void> write_video_samples(VideoOutput output, std::uint32_t own_ssrc, base::Receiver<EncodedUnit> units,
                                     std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                     std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50));

struct DispatchInputs {
  base::Receiver<std::shared_ptr<PeerChannel>> channels;
  // Taken by the first "control" channel.
  std::optional<ControlChannelInputs> control;
  std::shared_ptr<std::atomic<bool>> pin_passed;
  bool terminal_allowed = false;
  TerminalService terminal;  // empty: run_host_terminal
  std::shared_ptr<std::atomic<std::uint64_t>> terminal_word;
  // Without video nobody else holds these: kept so that the control loop's
  // watches stay open.
  std::optional<base::WatchSender<ScreenSize>> screen_size;
  std::optional<base::WatchSender<std::optional<QualityStep>>> current_quality;
  ShellDrain shell_drain;
};

// Serves "control" once and every "shell"; other channels are dropped. Ends
// once the stream of channels has ended and its tasks have finished.
base::Task<void> dispatch_data_channels(DispatchInputs inputs);

}  // namespace tolvexan::host
