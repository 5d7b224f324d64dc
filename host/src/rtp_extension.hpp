// Setting one header extension of an RTP packet in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::host {

// Gives extension `id` of `packet` the value `data`: overwritten where it
// is when it is already there with the same length, otherwise the header
// is written anew with the extension replaced or added (the form, one-byte
// or two-byte, follows the ids and lengths). On an error (a packet that
// does not parse, an extension block of an unknown profile, an id or value
// the header cannot carry) the packet is left as it was.
Result<void> set_rtp_extension(std::vector<std::uint8_t>& packet, std::uint8_t id,
                               std::span<const std::uint8_t> data);

}  // namespace tolvexan::host
