// The pace of a capture that publishes on changes: under continuous drawing
// pictures come at most one an interval on average, yet the interval is kept
// as credit rather than as a gap after the last picture. A picture that comes
// a little early is taken at once, so a program that draws at the capture's
// rate has every one of its pictures taken even when they jitter, and the
// time a grab takes is not added to each interval.
#pragma once

#include <chrono>
#include <optional>

namespace tolvexan::host {

class CapturePacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CapturePacing(std::chrono::nanoseconds interval) : interval_(interval) {}

  // How long from `now` until the next picture may be taken; zero: at once.
  std::chrono::nanoseconds wait(Clock::time_point now) const;
  // A picture was taken (the grab began) at `now`.
  void taken(Clock::time_point now);

  // A picture is taken with this much of an interval earned.
  static constexpr double kCreditToTake = 0.75;
  // Credit saved up over a still screen: one picture at once, no burst.
  static constexpr double kMaxCredit = 1.0;

 private:
  double credit_at(Clock::time_point now) const;

  std::chrono::nanoseconds interval_;
  double credit_ = kMaxCredit;
  std::optional<Clock::time_point> at_;
};

}  // namespace tolvexan::host
