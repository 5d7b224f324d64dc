// Requests per client address: a token bucket each, `burst` deep and
// refilled at `rate` a second. The table keeps at most `max_addresses`;
// past that the address heard from least recently is forgotten (a full
// bucket, which is what a forgotten address gets back). IPv6 addresses
// count by their /64, which one computer usually has to itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvexan::server {

struct RateLimits {
  double rate = 50;     // requests a second, sustained; 0: no limit
  double burst = 2000;  // requests at once
  std::size_t max_addresses = 8192;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(RateLimits limits) : limits_(limits) {}

  // Takes one request of `address` at `now`; false when its bucket is empty.
  bool allow(std::string_view address, Clock::time_point now);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
    std::list<std::string>::iterator place;  // in `order_`
  };
  RateLimits limits_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> order_;  // least recently heard from first
};

// The key an address is counted under: itself, or its /64 for IPv6.
std::string rate_key(std::string_view address);

}  // namespace tolvexan::server
