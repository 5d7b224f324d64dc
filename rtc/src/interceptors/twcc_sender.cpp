/*
 * Writes a transport-wide number into outgoing RTP packets in place and passes every message on,
 * stamped or not. Binding a stream makes its extension id findable by SSRC, and handle_write looks
 * it up for each packet.
 */
#include "rtc_impl/interceptors/twcc_sender.hpp"

#include <array>

#include "base/log.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

void TwccSender::bind_local_stream(const StreamInfo& info) {
  bind_transport_wide(streams_, info);
}

void TwccSender::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void TwccSender::handle_write(ChainMessage message) {
  // The SSRC sits in bytes 8 to 11 of the fixed 12-byte RTP header, so a shorter message goes on
  // unread.
  if (message.kind == MessageKind::rtp && !streams_.empty() && message.bytes.size() >= 12) {
    std::uint32_t ssrc = (std::uint32_t{message.bytes[8]} << 24) | (std::uint32_t{message.bytes[9]} << 16) |
                         (std::uint32_t{message.bytes[10]} << 8) | message.bytes[11];
    auto it = streams_.find(ssrc);
    if (it != streams_.end()) {
      std::array<std::uint8_t, 2> seq{static_cast<std::uint8_t>(next_ >> 8), static_cast<std::uint8_t>(next_)};
      auto set = set_rtp_extension(message.bytes, it->second, seq);
      // The number advances only once it is in a packet; a skipped one would look like a loss to
      // the receiver.
      if (set) {
        ++next_;
      } else {
        TVX_DEBUG("tolvexan_rtc::interceptor", "RTP packet sent without a transport-wide number: {}",
                  set.error().to_string());
      }
    }
  }
  write_next(std::move(message));
}

}  // namespace tolvexan::rtc::interceptors
