// A test aid that impairs what a connection sends: random loss, a
// bottleneck of a given rate with a queue of limited size, and a fixed
// delay. Time is passed in, so that it can be driven without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

class LinkShaper {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit LinkShaper(LinkImpairment settings);

  // Takes one datagram sent at `now`; false when it is lost (drawn at
  // random, or the bottleneck queue has no room for it).
  bool offer(Instant now, std::vector<std::uint8_t> datagram);
  // The datagrams whose time has come, in the order they were offered.
  std::vector<std::vector<std::uint8_t>> release(Instant now);
  // When the next one is due; none when nothing waits.
  std::optional<Instant> next_release() const;

  std::uint64_t lost() const { return lost_; }
  std::uint64_t overflowed() const { return overflowed_; }

 private:
  struct Held {
    Instant due;
    std::vector<std::uint8_t> datagram;
  };

  LinkImpairment settings_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> draw_{0.0, 1.0};
  Instant link_free_{};  // when the bottleneck has sent everything it holds
  std::deque<Held> held_;
  std::uint64_t lost_ = 0;
  std::uint64_t overflowed_ = 0;
};

}  // namespace tolvexan::rtc
