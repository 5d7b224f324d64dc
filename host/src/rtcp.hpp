// The host's own interceptors in the peer connection's chain, and the screen
// rate controller behind the stack's congestion controller:
//
//   1000  congestion controller holding ScreenRate (make_screen_rate_controller)
//   2000  transport-wide sequence numbers (the stack's)
//   3000  Pacer: spreads RTP over time at 1.5 x the link estimate
//   3600  ResendBudget: NACK resends within a quarter of the link estimate
//   4500  NoPlayoutDelay: playout delay 0 on every video packet
//  14000  Feedback: stores the controller's estimate into the LinkEstimate
//
// All of them run on the chain's one thread and need no locks; they read
// the LinkEstimate with a plain atomic load each time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "host/link_estimate.hpp"
#include "host/screen_rate.hpp"
#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::host {

namespace interceptor_position {
inline constexpr int resend_budget = 3600;
inline constexpr int no_playout_delay = 4500;
inline constexpr int feedback = 14000;
}  // namespace interceptor_position

// Bytes that pacing and resend budgets charge for an RTP packet: its
// payload plus the 12-byte fixed header (extensions and CSRCs are free).
std::uint64_t rtp_cost(const rtc::ChainMessage& message);

// Takes the estimates the congestion controller attached to incoming RTCP
// into the LinkEstimate (the last wins) and marks datagrams that carry a
// PLI or FIR as keyframe requests.
class Feedback final : public rtc::Interceptor {
 public:
  explicit Feedback(std::shared_ptr<LinkEstimate> estimate) : estimate_(std::move(estimate)) {}
  void handle_read(rtc::ChainMessage message) override;

 private:
  std::shared_ptr<LinkEstimate> estimate_;
};

// Lets RTP go at max(1.5 x estimate / 8, 1000) bytes per second from a
// bucket of 20 ms; RTCP passes at once.
class Pacer final : public rtc::Interceptor {
 public:
  explicit Pacer(std::shared_ptr<LinkEstimate> estimate) : estimate_(std::move(estimate)) {}
  void handle_write(rtc::ChainMessage message) override;
  void handle_timeout(rtc::MediaInstant now) override { drain(now); }
  std::optional<rtc::MediaInstant> poll_timeout() const override;
  void close() override { waiting_.clear(); }

  // Refills the budget up to `now` and releases what it covers.
  void drain(rtc::MediaInstant now);
  // Bytes per second.
  double rate() const;
  double budget() const { return budget_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::deque<rtc::ChainMessage> waiting_;
  std::optional<rtc::MediaInstant> last_refill_;
  std::shared_ptr<LinkEstimate> estimate_;
  double budget_ = 0;
};

// Passes NACK resends (RTP with the retransmission mark) only while they fit
// a budget of a quarter of the estimate, holding at most 200 ms of it;
// everything else goes by untouched.
class ResendBudget final : public rtc::Interceptor {
 public:
  explicit ResendBudget(std::shared_ptr<LinkEstimate> estimate) : estimate_(std::move(estimate)) {}
  void handle_write(rtc::ChainMessage message) override;

  double budget() const { return budget_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::optional<rtc::MediaInstant> last_refill_;
  std::shared_ptr<LinkEstimate> estimate_;
  double budget_ = 0;
  std::uint64_t dropped_ = 0;
};

// Stamps every outgoing RTP packet of a stream that negotiated the
// playout-delay extension with a minimum and maximum delay of 0.
class NoPlayoutDelay final : public rtc::Interceptor {
 public:
  void handle_write(rtc::ChainMessage message) override;
  void bind_local_stream(const rtc::StreamInfo& info) override;
  void unbind_local_stream(const rtc::StreamInfo& info) override;

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> ids_;
};

rtc::InterceptorFactory feedback_interceptor(std::shared_ptr<LinkEstimate> estimate);
rtc::InterceptorFactory pacer_interceptor(std::shared_ptr<LinkEstimate> estimate);
rtc::InterceptorFactory resend_budget_interceptor(std::shared_ptr<LinkEstimate> estimate);
rtc::InterceptorFactory no_playout_delay_interceptor();

// A new ScreenRate (1 Mbit/s, empty histories) behind the stack's rate
// controller interface.
std::shared_ptr<rtc::RateController> make_screen_rate_controller();

}  // namespace tolvexan::host
