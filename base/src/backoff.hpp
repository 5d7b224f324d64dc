// What a server's accept loop needs to ride out a shortage of descriptors:
// a growing pause before the next try, and a log that says so once in a
// while with a count instead of once a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/system/error_code.hpp>

namespace tolvexan::base {

// Failures of accept that mean the process (or the system) is out of
// descriptors or memory: accepting again at once would fail again at once.
bool out_of_resources(const boost::system::error_code& ec);

// The pause before the next accept after `failures` failures in a row for
// want of descriptors or memory: 50 ms, doubling up to 2 s.
std::chrono::milliseconds accept_pause(unsigned failures);

// Lets one message through per `every`; counts the ones held back.
class LogGate {
 public:
  explicit LogGate(std::chrono::steady_clock::duration every) : every_(every) {}
  // Whether a message at `now` is logged. When it is, `held_back()` tells
  // how many were not since the one before.
  bool allow(std::chrono::steady_clock::time_point now);
  std::size_t held_back() const { return reported_; }
  // Counts `n` more held back without asking.
  void hold(std::size_t n) { held_ += n; }

 private:
  std::chrono::steady_clock::duration every_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_ = 0;
  std::size_t reported_ = 0;
};

}  // namespace tolvexan::base
