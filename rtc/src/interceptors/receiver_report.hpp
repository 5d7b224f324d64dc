// Receiver reports (RFC 3550): reception statistics of every bound remote
// stream (extended highest sequence number, cumulative and fractional loss,
// interarrival jitter, and the delay since the stream's last sender report),
// sent about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct ReceiverReportOptions {
  MediaClock::duration interval = std::chrono::seconds(1);
  // Our own SSRC in the reports; 0 draws one.
  std::uint32_t sender_ssrc = 0;
};

class ReceiverReporter final : public Interceptor {
 public:
  explicit ReceiverReporter(ReceiverReportOptions options = {});

  void handle_read(ChainMessage message) override;
  void handle_timeout(MediaInstant now) override;
  std::optional<MediaInstant> poll_timeout() const override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  void close() override;

 private:
  struct Stream {
    std::uint32_t clock_rate = 0;
    SequenceUnwrapper unwrapper;
    std::int64_t base = 0;
    std::int64_t highest = -1;
    std::uint64_t received = 0;
    std::int64_t expected_prior = 0;
    std::uint64_t received_prior = 0;
    // Jitter in timestamp units; the arrival (in seconds since the first
    // packet) and timestamp of the newest in-order packet.
    double jitter = 0;
    double last_arrival = 0;
    std::uint32_t last_timestamp = 0;
    std::optional<MediaInstant> first_arrival;
    // The last sender report: its NTP time's middle 32 bits, and when.
    std::uint32_t last_sr = 0;
    std::optional<MediaInstant> last_sr_instant;
  };

  void received(Stream& stream, std::uint16_t sequence, std::uint32_t timestamp, MediaInstant instant);
  rtcp::ReportBlock report(std::uint32_t ssrc, Stream& stream, MediaInstant now);
  void arm(MediaInstant now);

  ReceiverReportOptions options_;
  std::map<std::uint32_t, Stream> streams_;
  std::optional<MediaInstant> next_report_;
};

}  // namespace tolvexan::rtc::interceptors
