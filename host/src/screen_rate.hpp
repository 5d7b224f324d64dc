// The rate controller of the screen stream: fed with the per-packet results
// of each transport-wide feedback report, it keeps a loss- and delay-based
// estimate of what the path to the viewer carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tolvexan::host {

class ScreenRate {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // One RTP packet that a report covers.
  struct PacketResult {
    Instant departure;                              // host clock, when sent
    std::optional<std::chrono::nanoseconds> arrival;  // viewer clock; none: lost
    std::uint64_t size = 0;                         // bytes
  };

  struct DelaySample {
    bool received;
    double delay_ms;
    Instant departure;
    std::uint64_t size;
  };

  static constexpr double kInitialBps = 1'000'000;
  static constexpr double kMinBps = 150'000;
  static constexpr double kMaxBps = 10'000'000;

  void on_feedback(Instant now, const std::vector<PacketResult>& results);
  double estimate() const { return estimate_; }

  // The judged packets of the delay history: departed at most 500 ms before
  // `newest` and after the decrease reference.
  std::vector<DelaySample> collect_results(Instant newest) const;
  // Their delays, received ones only, ascending.
  static std::vector<double> collect_received_delays(const std::vector<DelaySample>& judged);

 private:
  struct RateSample {
    Instant time;
    double received_bps;
  };

  void decrease(Instant now, Instant newest, bool app_limited, double received_bps, double loss, double queue_ms);
  void increase(Instant now, double u_seconds, double max_received);

  std::deque<DelaySample> delay_history_;
  std::deque<RateSample> rate_history_;
  std::optional<Instant> base_departure_;
  std::optional<Instant> last_decrease_;
  std::optional<Instant> decrease_reference_;
  std::optional<Instant> last_report_;
  std::optional<Instant> last_full_decrease_;
  double rate_at_full_decrease_ = 0;
  double estimate_ = kInitialBps;
  double queue_delay_at_decrease_ = 0;
};

}  // namespace tolvexan::host
