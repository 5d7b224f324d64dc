/*
 * Counts what each local stream sends and periodically reports it with a matching pair of
 * wall-clock and RTP times. `handle_write` updates the counters and remembers when the current
 * timestamp first went out; `handle_timeout` extrapolates that timestamp to the present. All
 * streams share one timer and one `anchor_`, both set up by `arm`.
 */
#include "rtc_impl/interceptors/sender_report.hpp"

#include <cmath>

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

namespace {
// Seconds from 1900-01-01 (NTP) to 1970-01-01 (Unix).
constexpr std::uint64_t kNtpUnixOffset = 2208988800ull;
}  // namespace

std::uint64_t ntp_time(std::chrono::system_clock::time_point wall) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  // Times before 1970 are treated as 1970, which keeps the unsigned arithmetic below valid.
  if (since.count() < 0) since = std::chrono::nanoseconds::zero();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = static_cast<std::uint64_t>((since - seconds).count());
  // The nanoseconds stay below 2^30, so the shift fits in 64 bits. Half a second gives 0x80000000.
  std::uint64_t fraction = (nanos << 32) / 1000000000ull;
  return ((static_cast<std::uint64_t>(seconds.count()) + kNtpUnixOffset) << 32) | fraction;
}

SenderReporter::SenderReporter(SenderReportOptions options) : options_(std::move(options)) {}

void SenderReporter::bind_local_stream(const StreamInfo& info) {
  auto [it, inserted] = streams_.try_emplace(info.ssrc);
  (void)inserted;
  it->second.clock_rate = info.clock_rate;
}

void SenderReporter::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void SenderReporter::close() {
  // `anchor_` is kept, so the mapping to wall-clock time outlives a close.
  streams_.clear();
  next_report_.reset();
}

void SenderReporter::arm(MediaInstant now) {
  // Set before `next_report_`, because `handle_timeout` dereferences the anchor whenever a
  // deadline exists.
  if (!anchor_) anchor_.emplace(now, options_.wall_clock());
  if (!next_report_) next_report_ = now + options_.interval;
}

void SenderReporter::handle_write(ChainMessage message) {
  if (message.kind == MessageKind::rtp && !message.retransmission && !streams_.empty()) {
    auto view = RtpView::parse(message.bytes);
    if (view) {
      auto it = streams_.find(view->ssrc());
      if (it != streams_.end()) {
        Stream& s = it->second;
        arm(message.instant);
        ++s.packets;
        s.octets += static_cast<std::uint32_t>(view->payload().size());
        // Packets of one video frame share a timestamp. Only the first fixes the instant; taking
        // later ones would shift the RTP time against the wall clock.
        if (!s.timestamp_instant || view->timestamp() != s.timestamp) {
          s.timestamp = view->timestamp();
          s.timestamp_instant = message.instant;
        }
      }
    }
  }
  write_next(std::move(message));
}

std::optional<MediaInstant> SenderReporter::poll_timeout() const {
  if (streams_.empty()) return std::nullopt;
  return next_report_;
}

void SenderReporter::handle_timeout(MediaInstant now) {
  if (!next_report_ || now < *next_report_) {
    if (!streams_.empty()) arm(now);
    return;
  }
  next_report_ = now + options_.interval;
  // Advancing the anchor by media time keeps later system clock adjustments from making reports
  // jump.
  const auto wall = anchor_->second + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - anchor_->first);
  const std::uint64_t ntp = ntp_time(wall);
  for (const auto& [ssrc, s] : streams_) {
    if (!s.timestamp_instant) continue;
    double elapsed = std::chrono::duration<double>(now - *s.timestamp_instant).count();
    // At 90000 Hz, timestamp 1000 first sent 0.5 seconds ago advances by 45000 and is reported as
    // 46000. The addition below wraps modulo 2^32, as RTP timestamps do.
    auto advance = static_cast<std::int64_t>(std::llround(elapsed * s.clock_rate));
    rtcp::SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_time = ntp;
    sr.rtp_time = s.timestamp + static_cast<std::uint32_t>(advance);
    sr.packet_count = s.packets;
    sr.octet_count = s.octets;
    rtcp::Packet p = std::move(sr);
    if (auto m = rtcp_message(std::span<const rtcp::Packet>(&p, 1), now)) write_next(std::move(*m));
  }
}

}  // namespace tolvexan::rtc::interceptors
