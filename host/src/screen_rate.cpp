/*
 * Estimates the path's bit rate from feedback reports. Each report adds packets to a ten-second
 * history, and a window of recent ones gives loss, queueing delay and received rate. Bad signs cut
 * the estimate, clearly good ones let it grow with the time between reports, and anything in
 * between leaves it alone. A cut also moves the start of the window, so the next verdict rests on
 * packets sent after it. Reports are expected in time order.
 */
#include "host/screen_rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace tolvexan::host {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

double to_ms(std::chrono::nanoseconds d) { return duration<double, std::milli>(d).count(); }
double to_s(ScreenRate::Clock::duration d) { return duration<double>(d).count(); }

std::int64_t whole(double v) { return v > 0 ? static_cast<std::int64_t>(v) : 0; }

}  // namespace

std::vector<ScreenRate::DelaySample> ScreenRate::collect_results(Instant newest) const {
  std::vector<DelaySample> judged;
  for (const auto& s : delay_history_) {
    if (newest - s.departure > milliseconds(500)) continue;
    // Packets sent up to the last cut still show the old rate's loss and queue; counting them
    // would punish the new rate for it.
    if (decrease_reference_ && !(s.departure > *decrease_reference_)) continue;
    judged.push_back(s);
  }
  return judged;
}

std::vector<double> ScreenRate::collect_received_delays(const std::vector<DelaySample>& judged) {
  std::vector<double> delays;
  for (const auto& s : judged) {
    if (s.received) delays.push_back(s.delay_ms);
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

void ScreenRate::on_feedback(Instant now, const std::vector<PacketResult>& results) {
  if (results.empty()) return;
  // Set once and kept: delays can be compared only while they share one reference.
  if (!base_departure_) base_departure_ = results.front().departure;

  for (const auto& r : results) {
    auto since_base = r.departure > *base_departure_ ? r.departure - *base_departure_ : Clock::duration::zero();
    double sent_ms = to_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(since_base));
    // The two clocks' offset is part of this value and cancels when two delays are subtracted.
    // Sent 100 ms after the base and arrived at 5130 ms gives 5030; against a lowest delay of 5000
    // that is a 30 ms queue. A lost packet's value is never used.
    double delay = r.arrival ? to_ms(*r.arrival) - sent_ms : 0.0 - sent_ms;
    delay_history_.push_back({r.arrival.has_value(), delay, r.departure, r.size});
  }
  const Instant newest = delay_history_.back().departure;
  while (!delay_history_.empty() && newest - delay_history_.front().departure > seconds(10)) {
    delay_history_.pop_front();
  }

  std::vector<DelaySample> judged = collect_results(newest);

  double u = 0;
  // The first report gives 0 and thus no growth, and a long gap counts as at most half a second.
  if (last_report_ && now > *last_report_) u = std::min(to_s(now - *last_report_), 0.5);
  // Updated before the early return below, so time covered by skipped reports is not credited
  // later.
  last_report_ = now;

  // Right after a cut the window is nearly empty, so the estimate holds until five newer packets
  // are reported.
  if (judged.size() < 5) return;

  std::size_t lost = 0;
  std::uint64_t received_bytes = 0, all_bytes = 0;
  for (const auto& s : judged) {
    all_bytes += s.size;
    if (s.received) {
      received_bytes += s.size;
    } else {
      ++lost;
    }
  }
  double span = to_s(newest - judged.front().departure);
  // Keeps a short burst from looking like a fast link: 6000 bytes received within 1 ms count as
  // 480 kbit/s, not 48 Mbit/s.
  if (!(span > 0.1)) span = 0.1;
  const double received_bps = static_cast<double>(received_bytes) * 8 / span;
  const double send_bps = static_cast<double>(all_bytes) * 8 / span;
  const double loss = static_cast<double>(lost) / static_cast<double>(judged.size());

  double base_delay = std::numeric_limits<double>::infinity();
  for (const auto& s : delay_history_) {
    if (s.received) base_delay = std::min(base_delay, s.delay_ms);
  }
  std::vector<double> delays = collect_received_delays(judged);
  double queue_ms = 0;
  if (delays.size() >= 2) {
    // A low rank, so a few late packets do not count as a queue: of 20 delays the third lowest is
    // taken, of fewer than 10 the lowest.
    queue_ms = delays[delays.size() / 10] - base_delay;
  } else if (delays.size() == 1) {
    queue_ms = delays.front() - base_delay;
  }

  rate_history_.push_back({now, received_bps});
  while (!rate_history_.empty() && now - rate_history_.front().time > seconds(10)) rate_history_.pop_front();
  double max_received = 0;
  for (const auto& r : rate_history_) max_received = std::max(max_received, r.received_bps);

  // When less than half the estimate is being sent, the received rate reflects the sender's
  // output, not the path's limit.
  const bool app_limited = 0.5 * estimate_ > send_bps;

  bool may_decrease = true;
  if (last_decrease_) {
    if (now < *last_decrease_) {
      may_decrease = false;
    } else {
      auto since = now - *last_decrease_;
      // Cuts are normally 2 s apart; after 500 ms another is allowed if the queue has grown by
      // more than 30 ms since the last.
      may_decrease = since >= seconds(2) || (since >= milliseconds(500) && queue_ms > queue_delay_at_decrease_ + 30);
    }
  }
  const bool wants_decrease = loss > 0.25 || (loss > 0.1 && queue_ms > 50) || queue_ms > 150;

  if (wants_decrease) {
    if (may_decrease) decrease(now, newest, app_limited, received_bps, loss, queue_ms);
    // Returns even when the cut has to wait, so the estimate cannot grow while the signs are bad.
    return;
  }
  bool since_decrease_ok = !last_decrease_ || (now >= *last_decrease_ && now - *last_decrease_ >= seconds(1));
  if (loss < 0.02 && queue_ms < 40 && since_decrease_ok) increase(now, u, max_received);
}

void ScreenRate::decrease(Instant now, Instant newest, bool app_limited, double received_bps, double loss,
                          double queue_ms) {
  // With an estimate of 2 Mbit/s and 1.2 Mbit/s received, the next is 1.02 Mbit/s, or 1.7 Mbit/s
  // when app-limited. The minimum keeps a cut from raising the estimate.
  double next = app_limited ? 0.85 * estimate_ : std::min(0.85 * received_bps, estimate_);
  estimate_ = std::clamp(next, kMinBps, kMaxBps);
  last_decrease_ = now;
  decrease_reference_ = newest;
  queue_delay_at_decrease_ = queue_ms;
  // An app-limited cut says nothing about capacity, so it does not replace the remembered rate.
  if (!app_limited) {
    last_full_decrease_ = now;
    rate_at_full_decrease_ = received_bps;
  }
  TVX_DEBUG("tolvexan_host::quality", "link estimate: down kbps={} received_kbps={} loss_pct={} queue_ms={} app_limited={}",
            whole(estimate_ / 1000), whole(received_bps / 1000), whole(loss * 100), whole(queue_ms), app_limited);
}

void ScreenRate::increase(Instant now, double u_seconds, double max_received) {
  bool near_capacity = false;
  if (last_full_decrease_) {
    bool recent = now < *last_full_decrease_ || now - *last_full_decrease_ < seconds(30);
    // For 30 s after a full cut, growth is slow from 85 % of the rate received then, to approach
    // the known limit gently.
    near_capacity = recent && estimate_ >= 0.85 * rate_at_full_decrease_;
  }
  const double growth = near_capacity ? 0.08 : 0.3;
  const double ceiling = std::clamp(1.5 * max_received, 1'000'000.0, kMaxBps);
  // At 0.3 and reports 100 ms apart, each step adds 3 %. An estimate already above the ceiling
  // stays where it is.
  if (estimate_ < ceiling) estimate_ = std::min(estimate_ * (1 + growth * u_seconds), ceiling);
}

}  // namespace tolvexan::host
