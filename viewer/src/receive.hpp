// The task that owns one incoming video track: RTP into the frame
// assembler, access units to the "decoder" thread, picture-loss requests
// to the host and link statistics to the session.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime.hpp"
#include "tolvexan/rtc/track.hpp"
#include "viewer/assemble.hpp"
#include "viewer/frame.hpp"
#include "viewer/peer_message.hpp"

namespace tolvexan::viewer {

inline constexpr std::chrono::milliseconds kReceiveTick{50};
inline constexpr std::chrono::milliseconds kLinkStatsEvery{250};

// RTCP payload-specific feedback, FMT 1 (Picture Loss Indication): 12 bytes.
std::array<std::uint8_t, 12> marshal_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

// What the receiver has handed to the decoder thread and the thread has not
// finished with, in bytes. A decoder that falls behind the stream (a slow
// computer, or a host sending more than can be decoded) would let it grow
// without end and the picture fall ever further behind: past the limit,
// units are dropped until a keyframe, which starts the picture afresh, and
// the receiver asks for one.
class VideoBacklog {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 16u << 20;
  explicit VideoBacklog(std::size_t limit = kMaxQueuedBytes)
      : count_(std::make_shared<std::atomic<std::size_t>>(0)), limit_(limit) {}
  // Whether `unit` goes to the decoder; if so it carries its claim on the
  // backlog, let go with the unit.
  bool admit(AssembledUnit& unit);
  std::size_t queued() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::size_t limit_;
  bool skipping_ = false;
};

// Runs until the track ends or the decoder thread is gone.
base::Task<void> run_rtp_receiver(std::shared_ptr<rtc::RemoteTrack> track, PeerMessageSender session,
                                  std::shared_ptr<DecodedFrameSlot> slot);

}  // namespace tolvexan::viewer
