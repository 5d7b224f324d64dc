// The receiving side of transport-wide congestion control: records when each
// RTP packet carrying a transport-wide sequence number arrived and reports
// the arrivals (and the numbers that did not arrive) to the sender in
// transport-wide feedback, about every 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct TwccReceiverOptions {
  MediaClock::duration interval = std::chrono::milliseconds(100);
  // Our own SSRC in the feedback; 0 draws one.
  std::uint32_t sender_ssrc = 0;
};

class TwccReceiver final : public Interceptor {
 public:
  explicit TwccReceiver(TwccReceiverOptions options = {});

  void handle_read(ChainMessage message) override;
  void handle_timeout(MediaInstant now) override;
  std::optional<MediaInstant> poll_timeout() const override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  void close() override;

 private:
  void send_feedback(MediaInstant now);

  TwccReceiverOptions options_;
  TransportWideIds streams_;
  SequenceUnwrapper unwrapper_;
  std::map<std::int64_t, MediaInstant> arrivals_;  // not reported yet
  std::optional<std::int64_t> next_unreported_;
  std::optional<MediaInstant> epoch_;  // the remote clock's zero in our reports
  std::optional<MediaInstant> next_tick_;
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t feedback_count_ = 0;
};

}  // namespace tolvexan::rtc::interceptors
