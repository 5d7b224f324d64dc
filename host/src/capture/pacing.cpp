/*
 * Keeps a running credit counted in intervals: elapsed time earns it, taken spends one, and wait
 * turns the shortfall into a delay without changing state.
 */
#include "host/capture/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace tolvexan::host {

double CapturePacing::credit_at(Clock::time_point now) const {
  if (!at_ || now <= *at_) return credit_;
  const double earned = std::chrono::duration<double>(now - *at_) / std::chrono::duration<double>(interval_);
  return std::min(credit_ + earned, kMaxCredit);
}

std::chrono::nanoseconds CapturePacing::wait(Clock::time_point now) const {
  const double missing = kCreditToTake - credit_at(now);
  if (missing <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::ceil(missing * static_cast<double>(interval_.count()))));
}

void CapturePacing::taken(Clock::time_point now) {
  // From full credit this leaves 0, so the next picture waits 0.75 of an interval; taken then, it
  // leaves -0.25 and the following one waits a whole interval.
  credit_ = credit_at(now) - 1.0;
  at_ = std::max(now, at_.value_or(now));
}

}  // namespace tolvexan::host
