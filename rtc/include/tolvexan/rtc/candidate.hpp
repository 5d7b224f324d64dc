// An ICE candidate as it travels in signalling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvexan::rtc {

struct IceCandidate {
  // The attribute text without "a=": "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host".
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

}  // namespace tolvexan::rtc
