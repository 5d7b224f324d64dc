/*
 * Collects the video codecs, feedback kinds and header extensions to negotiate, each list in order
 * of first registration and without duplicates.
 */
#include <algorithm>

#include "tolvexan/rtc/media.hpp"

namespace tolvexan::rtc {

void MediaSettings::register_video_codec(CodecParameters codec) {
  auto same = std::find_if(codecs_.begin(), codecs_.end(),
                           [&](const CodecParameters& c) { return c.payload_type == codec.payload_type; });
  // A codec with a known payload type takes the place of the earlier one, so the order stays.
  if (same != codecs_.end())
    *same = std::move(codec);
  else
    codecs_.push_back(std::move(codec));
}

void MediaSettings::register_video_feedback(RtcpFeedback feedback) {
  if (std::find(feedback_.begin(), feedback_.end(), feedback) == feedback_.end()) feedback_.push_back(std::move(feedback));
}

Result<void> MediaSettings::register_video_extension(std::string uri) {
  if (uri.empty()) return Error("a header extension needs a URI");
  if (std::find(extensions_.begin(), extensions_.end(), uri) != extensions_.end()) return {};
  // One-byte RTP header extensions have ids 1 to 14, so a fifteenth distinct URI fails.
  if (extensions_.size() >= 14) return Error("no header extension id is left for " + uri);
  extensions_.push_back(std::move(uri));
  return {};
}

}  // namespace tolvexan::rtc
