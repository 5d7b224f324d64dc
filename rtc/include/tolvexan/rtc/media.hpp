// The media engine: the codecs, RTCP feedback and RTP header extensions a
// peer connection may negotiate for video. Offers list them in registration
// order; an answer keeps the offer's payload types and extension ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc {

// Header extension URIs we know.
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kTransportWideSequenceUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", "ccm"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

struct CodecParameters {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;  // the format parameters line
  std::vector<RtcpFeedback> feedback;
  std::uint8_t payload_type = 0;
  bool operator==(const CodecParameters&) const = default;
};

class MediaSettings {
 public:
  // Registering a codec cannot fail; a second codec with the same payload
  // type replaces the first.
  void register_video_codec(CodecParameters codec);
  // Feedback added to every video codec (once each).
  void register_video_feedback(RtcpFeedback feedback);
  // An extension offered for video; an error when the URI is empty or when
  // every id 1..14 is taken.
  Result<void> register_video_extension(std::string uri);

  const std::vector<CodecParameters>& video_codecs() const { return codecs_; }
  const std::vector<RtcpFeedback>& video_feedback() const { return feedback_; }
  // The URIs in registration order; the offer gives them ids 1, 2, ...
  const std::vector<std::string>& video_extensions() const { return extensions_; }

 private:
  std::vector<CodecParameters> codecs_;
  std::vector<RtcpFeedback> feedback_;
  std::vector<std::string> extensions_;
};

}  // namespace tolvexan::rtc
