/*
 * Sorts accept errors into shortages and others, turns a run of failures into a pause, and limits
 * log messages by time.
 */
#include "base/backoff.hpp"

#include <algorithm>

namespace tolvexan::base {

bool out_of_resources(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::no_buffer_space ||
         ec == boost::system::errc::not_enough_memory;
}

std::chrono::milliseconds accept_pause(unsigned failures) {
  // One failure gives 50 ms and four give 400 ms; seven or more reach 3200 ms, which is cut to
  // 2000.
  const unsigned doublings = std::min(failures == 0 ? 0u : failures - 1, 6u);
  return std::min(std::chrono::milliseconds(50) * (1u << doublings), std::chrono::milliseconds(2000));
}

bool LogGate::allow(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < every_) {
    ++held_;
    return false;
  }
  // Refused calls leave `last_` alone, so a steady flood cannot postpone the next message.
  last_ = now;
  reported_ = held_;
  held_ = 0;
  return true;
}

}  // namespace tolvexan::base
