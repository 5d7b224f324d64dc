/*
 * Records when each numbered RTP packet left and matches those records with the transport-wide
 * feedback that comes back. Outgoing packets are logged under their unwrapped sequence number;
 * incoming feedback is turned into departure and arrival pairs for the rate controller, whose
 * estimate is attached to the message when it changes. Messages are passed on in both directions,
 * whether or not they were used.
 */
#include "rtc_impl/interceptors/congestion_controller.hpp"

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

namespace {
using Feedback = rtcp::TransportWideFeedback;
// A forward jump in the numbers larger than this starts the log afresh.
constexpr std::int64_t kMaxGap = 1000;
}  // namespace

CongestionController::CongestionController(std::shared_ptr<RateController> rate, CongestionControllerOptions options)
    : rate_(std::move(rate)), options_(options) {}

void CongestionController::bind_local_stream(const StreamInfo& info) {
  bind_transport_wide(streams_, info);
}

void CongestionController::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void CongestionController::close() {
  streams_.clear();
  log_.clear();
}

void CongestionController::handle_write(ChainMessage message) {
  if (message.kind == MessageKind::rtp) {
    if (auto seq16 = transport_wide_sequence(streams_, message.bytes))
      log(unwrapper_.unwrap(*seq16), message.instant, message.bytes.size());
  }
  write_next(std::move(message));
}

void CongestionController::log(std::int64_t sequence, MediaInstant departure, std::uint64_t size) {
  // The log is contiguous: entry i belongs to number first_ + i. With first_ at 100 and 5 entries,
  // `end` is 105; number 107 adds unsent fillers for 105 and 106, while 1105 or more starts
  // afresh.
  const std::int64_t end = first_ + static_cast<std::int64_t>(log_.size());
  if (log_.empty() || sequence >= end + kMaxGap || sequence < first_) {
    if (!log_.empty() && sequence < first_) return;  // older than the log
    log_.clear();
    first_ = sequence;
  }
  std::int64_t at = sequence - first_;
  while (static_cast<std::int64_t>(log_.size()) <= at) log_.push_back({});
  log_[static_cast<std::size_t>(at)] = {departure, size, true};
  // Drops entries beyond the size limit, then leading fillers and entries that are too old; the
  // age rule leaves at least one. first_ must advance with each removal or lookups would hit the
  // wrong packet.
  while (log_.size() > options_.max_packets ||
         (log_.size() > 1 && (!log_.front().sent || departure - log_.front().departure > options_.max_age))) {
    log_.pop_front();
    ++first_;
  }
}

const CongestionController::Sent* CongestionController::find(std::int64_t sequence) const {
  if (sequence < first_ || sequence >= first_ + static_cast<std::int64_t>(log_.size())) return nullptr;
  const Sent& s = log_[static_cast<std::size_t>(sequence - first_)];
  return s.sent ? &s : nullptr;
}

std::vector<PacketResult> CongestionController::results(const Feedback& feedback) const {
  std::vector<PacketResult> out;
  if (!unwrapper_.newest()) return out;
  // Uses peek so that feedback cannot move the sender's count. With 65540 as the newest, a base of
  // 65530 lies 10 behind and maps to 65530.
  const std::int64_t base = unwrapper_.peek(feedback.base_sequence);
  std::int64_t arrival_us = std::int64_t{feedback.reference_time} * Feedback::kReferenceMicros;
  out.reserve(feedback.packets.size());
  for (std::size_t i = 0; i < feedback.packets.size(); ++i) {
    const auto& p = feedback.packets[i];
    bool received = p.status != Feedback::Status::not_received;
    // Deltas build on one another, so this one is added even when the packet is no longer in the
    // log; otherwise later arrivals would be too early.
    if (received) arrival_us += std::int64_t{p.delta_ticks} * Feedback::kTickMicros;
    const Sent* sent = find(base + static_cast<std::int64_t>(i));
    if (!sent) continue;
    PacketResult r;
    r.departure = sent->departure;
    // A lost packet keeps its result but has no arrival time.
    if (received) r.arrival = std::chrono::microseconds(arrival_us);
    r.size = sent->size;
    out.push_back(r);
  }
  return out;
}

void CongestionController::handle_read(ChainMessage message) {
  if (message.kind == MessageKind::rtcp) {
    for (const auto& packet : message.rtcp) {
      const auto* fb = std::get_if<Feedback>(&packet);
      if (!fb) continue;
      rate_->on_feedback(message.instant, results(*fb));
      double estimate = rate_->estimate();
      // The controller hears about every feedback packet, but an estimate equal to the last one
      // attached is not repeated.
      if (!attached_ || *attached_ != estimate) {
        attached_ = estimate;
        message.link_estimates.push_back(estimate);
      }
    }
  }
  read_next(std::move(message));
}

}  // namespace tolvexan::rtc::interceptors
