// The signalling codec on the wire records (proto::Signal).
#pragma once

#include <memory>

#include "proto/records.hpp"
#include "server/signal_codec.hpp"

namespace tolvexan::server {

std::unique_ptr<SignalCodec> make_signal_codec();
std::vector<proto::IceServer> to_wire(const std::vector<IceServerConfig>& servers);

}  // namespace tolvexan::server
