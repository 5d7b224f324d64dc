/*
 * Meters a connection's outgoing media against one shared link estimate and marks packets on the
 * way. The read side stores the estimate that arrives with incoming messages; the write side loads
 * it anew whenever it refills a budget, so a change takes effect without any call between the
 * interceptors. Both budgets count bytes and are refilled from the instants that messages and
 * timeouts carry, not from a clock read here. A handler passes its message on itself, so one that
 * returns without doing so has queued or dropped it.
 */
#include "host/rtcp.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <chrono>
#include <variant>

#include "base/log.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::host {
namespace {

constexpr std::string_view kRtcpLog = "tolvexan_host::rtcp";
constexpr std::uint64_t kFixedHeader = 12;

double seconds_between(rtc::MediaInstant from, rtc::MediaInstant to) {
  return std::chrono::duration<double>(to - from).count();
}

// Negative values and NaN become 0, since neither is greater than 0; the rest is truncated for the
// log.
std::int64_t whole(double v) { return v > 0 ? static_cast<std::int64_t>(v) : 0; }

// The factory keeps copies of the arguments and copies them again for each object it makes.
// Interceptors from one factory therefore share the LinkEstimate behind the pointer, but have
// their own queues and budgets.
template <typename T, typename... Args>
rtc::InterceptorFactory factory_of(Args... args) {
  return [args...]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::shared_ptr<rtc::Interceptor>(std::make_shared<T>(args...));
  };
}

class ScreenRateController final : public rtc::RateController {
 public:
  void on_feedback(rtc::MediaInstant now, const std::vector<rtc::PacketResult>& results) override {
    converted_.clear();
    converted_.reserve(results.size());
    for (const auto& r : results) converted_.push_back({r.departure, r.arrival, r.size});
    rate_.on_feedback(now, converted_);
  }
  double estimate() const override { return rate_.estimate(); }

 private:
  ScreenRate rate_;
  std::vector<ScreenRate::PacketResult> converted_;  // reused between reports
};

}  // namespace

// A packet with 1200 payload bytes costs 1212, however many header extensions it carries.
std::uint64_t rtp_cost(const rtc::ChainMessage& message) {
  auto view = rtc::RtpView::parse(message.bytes);
  // A packet that does not parse is charged whole; the stack drops it later.
  if (!view) return message.bytes.size();
  return view->payload().size() + kFixedHeader;
}

// ---- Feedback ---------------------------------------------------------------

void Feedback::handle_read(rtc::ChainMessage message) {
  for (double bps : message.link_estimates) {
    TVX_TRACE(kRtcpLog, "link estimate kbps={}", whole(bps / 1000));
    estimate_->store_bps(bps);
  }
  // A mark set earlier in the chain is kept, and the packets are then not searched.
  if (message.kind == rtc::MessageKind::rtcp && !message.keyframe_request) {
    message.keyframe_request = std::any_of(message.rtcp.begin(), message.rtcp.end(), [](const rtc::rtcp::Packet& p) {
      return std::holds_alternative<rtc::rtcp::PictureLossIndication>(p) ||
             std::holds_alternative<rtc::rtcp::FullIntraRequest>(p);
    });
  }
  read_next(std::move(message));
}

// ---- Pacer ------------------------------------------------------------------

double Pacer::rate() const { return std::max(1.5 * static_cast<double>(estimate_->bps()) / 8, 1000.0); }

void Pacer::handle_write(rtc::ChainMessage message) {
  // RTCP skips the queue, so it can overtake RTP that is still waiting.
  if (message.kind == rtc::MessageKind::rtcp) {
    write_next(std::move(message));
    return;
  }
  const auto at = message.instant;
  // Even a packet that could go at once is queued first, which keeps RTP in the order it was
  // written.
  waiting_.push_back(std::move(message));
  drain(at);
}

void Pacer::drain(rtc::MediaInstant now) {
  // An instant earlier than the last refill is lifted to it; otherwise the elapsed time would be
  // negative and take budget away.
  if (last_refill_ && now < *last_refill_) now = *last_refill_;
  const double elapsed = last_refill_ ? seconds_between(*last_refill_, now) : 0.0;
  last_refill_ = now;
  const double r = rate();
  // At an estimate of 1 Mbit/s the rate is 187500 bytes per second and the cap 3750 bytes, so an
  // idle stretch saves up no more than that burst.
  budget_ = std::min(budget_ + elapsed * r, 0.02 * r);
  // The budget only has to be non-negative, not cover the packet, so a packet larger than the
  // whole bucket still gets out. From 3750 bytes, four packets of cost 1212 go and leave -1098;
  // the next waits about 5.9 ms at 187500 bytes per second.
  while (budget_ >= 0 && !waiting_.empty()) {
    rtc::ChainMessage m = std::move(waiting_.front());
    waiting_.pop_front();
    budget_ -= static_cast<double>(rtp_cost(m));
    // The packet is stamped with its release time, so the rest of the chain does not see the time
    // it was queued.
    m.instant = now;
    write_next(std::move(m));
  }
}

std::optional<rtc::MediaInstant> Pacer::poll_timeout() const {
  // With an empty queue no timer is needed: the next drain credits the idle time from
  // last_refill_.
  if (waiting_.empty() || !last_refill_) return std::nullopt;
  const double wait = std::max(-budget_, 0.0) / rate();
  // The timeout lies at least 1 ms after the last refill, so tiny debts do not cause a run of
  // near-immediate wakeups.
  if (wait <= 0.001) return *last_refill_ + std::chrono::milliseconds(1);
  // Rounded up, so that the budget is back to 0 when the timeout comes.
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(wait * 1e9)));
  return *last_refill_ + std::chrono::ceil<rtc::MediaClock::duration>(ns);
}

// ---- ResendBudget -------------------------------------------------------------

void ResendBudget::handle_write(rtc::ChainMessage message) {
  if (message.kind != rtc::MessageKind::rtp || !message.retransmission) {
    write_next(std::move(message));
    return;
  }
  const double rate = 0.25 * static_cast<double>(estimate_->bps()) / 8;
  // At 1 Mbit/s this is 31250 bytes per second with a cap of 6250 bytes: a full bucket passes five
  // resends of cost 1212, and a sixth right after them is dropped.
  const double cap = 0.2 * rate;
  double elapsed = 0;
  if (!last_refill_) {
    // The bucket starts full, so the first losses of a connection can be answered at once.
    budget_ = cap;
    last_refill_ = message.instant;
  } else {
    const auto now = std::max(message.instant, *last_refill_);
    elapsed = seconds_between(*last_refill_, now);
    last_refill_ = now;
  }
  budget_ = std::min(budget_ + rate * elapsed, cap);
  const auto cost = static_cast<double>(rtp_cost(message));
  // Unlike in the Pacer, the budget must cover the whole cost and never goes into debt; what does
  // not fit is dropped, not queued.
  if (budget_ >= cost) {
    budget_ -= cost;
    write_next(std::move(message));
    return;
  }
  ++dropped_;
  // Logs only the 1st, 2nd, 4th, 8th drop and so on, so heavy loss does not flood the log.
  if (std::has_single_bit(dropped_)) TVX_DEBUG(kRtcpLog, "resend budget: dropped a NACK resend dropped={}", dropped_);
}

// ---- NoPlayoutDelay -------------------------------------------------------------

void NoPlayoutDelay::bind_local_stream(const rtc::StreamInfo& info) {
  auto id = info.extension_id(rtc::kPlayoutDelayUri);
  // The id is stored in one byte, so a larger one is treated as if the extension had not been
  // negotiated.
  if (id && *id < 256) {
    ids_[info.ssrc] = static_cast<std::uint8_t>(*id);
  } else {
    // Negotiated again without it: stop stamping an id that no longer means it.
    ids_.erase(info.ssrc);
  }
}

void NoPlayoutDelay::unbind_local_stream(const rtc::StreamInfo& info) { ids_.erase(info.ssrc); }

void NoPlayoutDelay::handle_write(rtc::ChainMessage message) {
  // While no stream has the extension, packets pass without being parsed.
  if (message.kind == rtc::MessageKind::rtp && !ids_.empty()) {
    if (auto view = rtc::RtpView::parse(message.bytes)) {
      if (auto it = ids_.find(view->ssrc()); it != ids_.end()) {
        static constexpr std::array<std::uint8_t, 3> kZeroDelay{0, 0, 0};
        // A packet that cannot carry it goes as it is.
        (void)rtc::set_rtp_extension(message.bytes, it->second, kZeroDelay);
      }
    }
  }
  write_next(std::move(message));
}

// ---- factories ------------------------------------------------------------------

rtc::InterceptorFactory feedback_interceptor(std::shared_ptr<LinkEstimate> estimate) {
  return factory_of<Feedback>(std::move(estimate));
}
rtc::InterceptorFactory pacer_interceptor(std::shared_ptr<LinkEstimate> estimate) {
  return factory_of<Pacer>(std::move(estimate));
}
rtc::InterceptorFactory resend_budget_interceptor(std::shared_ptr<LinkEstimate> estimate) {
  return factory_of<ResendBudget>(std::move(estimate));
}
rtc::InterceptorFactory no_playout_delay_interceptor() { return factory_of<NoPlayoutDelay>(); }

std::shared_ptr<rtc::RateController> make_screen_rate_controller() {
  return std::make_shared<ScreenRateController>();
}

}  // namespace tolvexan::host
