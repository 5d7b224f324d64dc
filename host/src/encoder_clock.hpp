// The clock of the encoders' deadlines, replaceable in tests.
#pragma once

#include <chrono>
#include <memory>

namespace tolvexan::host {

class EncoderClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~EncoderClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // The steady clock and real sleeps.
  static std::shared_ptr<EncoderClock> system();
};

}  // namespace tolvexan::host
