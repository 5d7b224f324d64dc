// Sender reports (RFC 3550) for every bound local stream that has sent:
// packet and payload octet counts, the wall-clock (NTP) time and the RTP
// time that corresponds to it, about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct SenderReportOptions {
  MediaClock::duration interval = std::chrono::seconds(1);
  // Read once, at the first instant the interceptor sees, to map media
  // instants onto wall-clock time.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

// NTP time (seconds since 1900 in 32.32 fixed point) of a wall-clock time.
std::uint64_t ntp_time(std::chrono::system_clock::time_point wall);

class SenderReporter final : public Interceptor {
 public:
  explicit SenderReporter(SenderReportOptions options = {});

  void handle_write(ChainMessage message) override;
  void handle_timeout(MediaInstant now) override;
  std::optional<MediaInstant> poll_timeout() const override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void close() override;

 private:
  struct Stream {
    std::uint32_t clock_rate = 0;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    // The newest timestamp and the instant its first packet was written.
    std::uint32_t timestamp = 0;
    std::optional<MediaInstant> timestamp_instant;
  };

  void arm(MediaInstant now);

  SenderReportOptions options_;
  std::map<std::uint32_t, Stream> streams_;
  std::optional<MediaInstant> next_report_;
  // The wall-clock time of one media instant.
  std::optional<std::pair<MediaInstant, std::chrono::system_clock::time_point>> anchor_;
};

}  // namespace tolvexan::rtc::interceptors
