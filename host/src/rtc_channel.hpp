// The WebRTC stack's data channel seen as a PeerChannel: its handler's
// events become an awaitable stream, its sends awaitable completions.
#pragma once

#include <memory>

#include "host/peer_channel.hpp"
#include "tolvexan/rtc/data_channel.hpp"

namespace tolvexan::host {

// Takes over the channel's handler. The channel counts as open from the
// start when it is open already; "opened" is reported only for an opening
// that comes later.
std::shared_ptr<PeerChannel> adapt_data_channel(std::shared_ptr<rtc::DataChannel> channel);

}  // namespace tolvexan::host
