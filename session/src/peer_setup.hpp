// What the host's peer and the viewer's set up alike: the one video codec both
// offer and the ICE servers they take from the server's records.
#pragma once

#include <cstddef>
#include <vector>

#include "proto/records.hpp"
#include "tolvexan/rtc/configuration.hpp"
#include "tolvexan/rtc/media.hpp"

namespace tolvexan::session {

// H.264 constrained baseline, packetization mode 1, payload type 102: the only
// codec either side offers.
rtc::CodecParameters h264_codec_parameters();
// The servers with only their URLs usable over UDP; a server left without one
// is dropped.
std::vector<rtc::IceServer> udp_ice_servers(const std::vector<proto::IceServer>& servers);

// The most that one byte of a text grows to in a JSON string: a control
// character written as \u00XX.
inline constexpr std::size_t kJsonEscapeGrowth = 6;
// The largest data-channel message that each side accepts and declares
// (a=max-message-size): room for the largest control message of a session,
// the clipboard message of a text at the clipboard's limit whose every byte
// is escaped.
std::size_t control_message_limit();

}  // namespace tolvexan::session
