/*
 * Gathers reception statistics as packets are read and turns them into report blocks when the
 * timer fires. RTP packets update their stream's counters and jitter through `received`, while
 * sender reports leave the time stamps that `report` later echoes. `handle_timeout` then calls
 * `report` for each stream that has received something and writes the blocks out in receiver
 * reports. Messages are passed on whether or not they were counted.
 */
#include "rtc_impl/interceptors/receiver_report.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

namespace {
// A packet this far below the first one seen is not counted as an early one.
constexpr std::int64_t kMaxMisorder = 100;
// The report count field of an RTCP header has five bits, so one packet holds at most 31 blocks.
constexpr std::size_t kMaxBlocks = 31;
}  // namespace

ReceiverReporter::ReceiverReporter(ReceiverReportOptions options) : options_(options) {
  if (options_.sender_ssrc == 0) options_.sender_ssrc = random_ssrc();
}

void ReceiverReporter::bind_remote_stream(const StreamInfo& info) {
  auto [it, inserted] = streams_.try_emplace(info.ssrc);
  (void)inserted;
  // Set on a repeated bind as well, which updates the rate but keeps the statistics.
  it->second.clock_rate = info.clock_rate;
}

void ReceiverReporter::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void ReceiverReporter::close() {
  streams_.clear();
  next_report_.reset();
}

void ReceiverReporter::arm(MediaInstant now) {
  // A deadline already set stays, so calling this for each packet does not delay the report.
  if (!next_report_) next_report_ = now + options_.interval;
}

void ReceiverReporter::handle_read(ChainMessage message) {
  if (!streams_.empty()) {
    if (message.kind == MessageKind::rtp) {
      auto view = RtpView::parse(message.bytes);
      if (view) {
        auto it = streams_.find(view->ssrc());
        if (it != streams_.end()) received(it->second, view->sequence(), view->timestamp(), message.instant);
      }
    } else {
      for (const auto& packet : message.rtcp) {
        const auto* sr = std::get_if<rtcp::SenderReport>(&packet);
        if (!sr) continue;
        auto it = streams_.find(sr->ssrc);
        if (it == streams_.end()) continue;
        // For example, 0x1122334455667788 is kept as 0x33445566.
        it->second.last_sr = static_cast<std::uint32_t>(sr->ntp_time >> 16);
        it->second.last_sr_instant = message.instant;
      }
    }
  }
  read_next(std::move(message));
}

// Updates the counters for one packet. Duplicates and late packets count as received too, which is
// why the loss computed in `report` can be negative.
void ReceiverReporter::received(Stream& s, std::uint16_t sequence, std::uint32_t timestamp, MediaInstant instant) {
  arm(instant);
  std::int64_t seq = s.unwrapper.unwrap(sequence);
  if (!s.first_arrival) {
    s.first_arrival = instant;
    s.base = seq;
    s.highest = seq;
    s.received = 1;
    s.last_arrival = 0;
    s.last_timestamp = timestamp;
    return;
  }
  ++s.received;
  if (seq < s.base) {
    // Moving the base down widens the expected range: after a start at 500, an arrival of 498 adds
    // two expected numbers, 498 and 499.
    if (s.base - seq <= kMaxMisorder) s.base = seq;
    return;
  }
  if (seq <= s.highest) return;  // late or resent: counted, but not for jitter
  s.highest = seq;
  double arrival = std::chrono::duration<double>(instant - *s.first_arrival).count();
  if (s.clock_rate) {
    // The signed 32-bit difference survives timestamp wraparound: 0x10 after 0xFFFFFFF0 gives 32.
    auto sent_apart = static_cast<std::int32_t>(timestamp - s.last_timestamp);
    double d = (arrival - s.last_arrival) * s.clock_rate - sent_apart;
    // At 90000 Hz, packets 3000 ticks apart that arrive 43 ms apart give 3870 - 3000 = 870, which
    // lifts a jitter of 0 to 54.375.
    s.jitter += (std::abs(d) - s.jitter) / 16.0;
  }
  s.last_arrival = arrival;
  s.last_timestamp = timestamp;
}

// Call once per stream and reporting interval: it moves the `_prior` counters forward, so a second
// call would see an empty interval.
rtcp::ReportBlock ReceiverReporter::report(std::uint32_t ssrc, Stream& s, MediaInstant now) {
  rtcp::ReportBlock b;
  b.ssrc = ssrc;
  const std::int64_t expected = s.highest - s.base + 1;
  const std::int64_t lost = expected - static_cast<std::int64_t>(s.received);
  // Cumulative loss is a signed 24-bit field on the wire, hence the clamp.
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -(1 << 23), (1 << 23) - 1));
  const std::int64_t expected_interval = expected - s.expected_prior;
  const std::int64_t received_interval = static_cast<std::int64_t>(s.received - s.received_prior);
  const std::int64_t lost_interval = expected_interval - received_interval;
  s.expected_prior = expected;
  s.received_prior = s.received;
  // The fraction is in 256ths: 50 expected and 45 received give (5 << 8) / 50 = 25. Total loss
  // would give 256, so it is capped at 255. An interval with surplus duplicates leaves the field
  // untouched.
  if (expected_interval > 0 && lost_interval > 0)
    b.fraction_lost = static_cast<std::uint8_t>(std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  b.highest_sequence = static_cast<std::uint32_t>(s.highest);
  b.jitter = static_cast<std::uint32_t>(s.jitter);
  if (s.last_sr_instant) {
    b.last_sr = s.last_sr;
    auto since = std::max(now - *s.last_sr_instant, MediaClock::duration::zero());
    // Counted in units of 1/65536 second, so 1.5 seconds becomes 98304.
    b.delay_since_last_sr = static_cast<std::uint32_t>(
        std::min<std::int64_t>(micros(since) * 65536 / 1000000, 0xFFFFFFFFll));
  }
  return b;
}

std::optional<MediaInstant> ReceiverReporter::poll_timeout() const {
  if (streams_.empty()) return std::nullopt;
  return next_report_;
}

void ReceiverReporter::handle_timeout(MediaInstant now) {
  // A call with no deadline set starts the timer once streams are bound; an early call sends
  // nothing.
  if (!next_report_ || now < *next_report_) {
    if (!streams_.empty()) arm(now);
    return;
  }
  next_report_ = now + options_.interval;
  std::vector<rtcp::ReportBlock> blocks;
  for (auto& [ssrc, s] : streams_)
    if (s.first_arrival) blocks.push_back(report(ssrc, s, now));
  // Forty blocks go out as 31 and 9; with no blocks, no packet is written.
  for (std::size_t at = 0; at < blocks.size(); at += kMaxBlocks) {
    rtcp::ReceiverReport rr{options_.sender_ssrc, {}};
    rr.reports.assign(blocks.begin() + static_cast<std::ptrdiff_t>(at),
                      blocks.begin() + static_cast<std::ptrdiff_t>(std::min(blocks.size(), at + kMaxBlocks)));
    rtcp::Packet p = std::move(rr);
    if (auto m = rtcp_message(std::span<const rtcp::Packet>(&p, 1), now)) write_next(std::move(*m));
  }
}

}  // namespace tolvexan::rtc::interceptors
