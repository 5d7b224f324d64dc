/*
 * Builds the values that a peer connection is configured with: a fixed video codec, the ICE
 * servers that still have a URL after filtering, and a message limit derived from the clipboard's.
 */
#include "session/peer_setup.hpp"

#include "proto/control.hpp"
#include "session/clipboard.hpp"

#include <string>
#include <utility>

namespace tolvexan::session {

rtc::CodecParameters h264_codec_parameters() {
  rtc::CodecParameters codec;
  codec.mime_type = "video/H264";
  codec.clock_rate = 90000;
  codec.channels = 0;
  codec.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  codec.payload_type = 102;
  return codec;
}

std::vector<rtc::IceServer> udp_ice_servers(const std::vector<proto::IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  for (const auto& server : servers) {
    rtc::IceServer kept;
    kept.urls = proto::udp_urls(server);
    if (kept.urls.empty()) continue;
    // A server without a username or credential gets empty strings.
    kept.username = server.username.value_or("");
    kept.credential = server.credential.value_or("");
    out.push_back(std::move(kept));
  }
  return out;
}

std::size_t control_message_limit() {
  // The JSON of an empty clipboard message gives the fixed part; the text adds at most 6 * 262144
  // = 1572864 bytes. Computed once, on the first call.
  static const std::size_t limit =
      proto::Control(proto::Control::Clipboard{""}).to_json().size() + kJsonEscapeGrowth * kClipboardLimit;
  return limit;
}

}  // namespace tolvexan::session
