// What the host's peer and the viewer's set up alike: the one video codec both
// offer and the ICE servers they take from the server's records.
#pragma once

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

}  // namespace tolvexan::session
