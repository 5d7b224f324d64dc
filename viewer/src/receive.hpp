// The task that owns one incoming video track: RTP into the frame
// assembler, access units to the "decoder" thread, picture-loss requests
// to the host and link statistics to the session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime.hpp"
#include "tolvexan/rtc/track.hpp"
#include "viewer/frame.hpp"
#include "viewer/peer_message.hpp"

namespace tolvexan::viewer {

inline constexpr std::chrono::milliseconds kReceiveTick{50};
inline constexpr std::chrono::milliseconds kLinkStatsEvery{250};

// RTCP payload-specific feedback, FMT 1 (Picture Loss Indication): 12 bytes.
std::array<std::uint8_t, 12> marshal_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

// Runs until the track ends or the decoder thread is gone.
base::Task<void> run_rtp_receiver(std::shared_ptr<rtc::RemoteTrack> track, PeerMessageSender session,
                                  std::shared_ptr<DecodedFrameSlot> slot);

}  // namespace tolvexan::viewer
