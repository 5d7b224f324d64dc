/*
 * Limits requests per client with token buckets: allow turns the address into a key with rate_key,
 * refills that key's bucket for the time passed, then takes one token or refuses.
 */
#include "server/rate_limit.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tolvexan::server {

std::string rate_key(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  // Text that does not parse serves as its own key.
  if (ec || !parsed.is_v6()) return std::string(address);
  auto v6 = parsed.to_v6();
  // An IPv4 client seen through an IPv6 socket gets the same key as over plain IPv4.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool RateLimiter::allow(std::string_view address, Clock::time_point now) {
  if (limits_.rate <= 0) return true;
  std::string key = rate_key(address);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= std::max<std::size_t>(limits_.max_addresses, 1)) {
      // order_ and buckets_ hold the same keys, so both drop the oldest together.
      buckets_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = buckets_.emplace(std::move(key), Bucket{limits_.burst, now, std::prev(order_.end())}).first;
  } else {
    const double elapsed = std::chrono::duration<double>(now - it->second.last).count();
    // With rate 50, 0.1 s adds 5 tokens, up to burst; a time earlier than last adds none.
    it->second.tokens = std::min(limits_.burst, it->second.tokens + std::max(0.0, elapsed) * limits_.rate);
    it->second.last = now;
    // splice moves the node to the back and keeps place valid.
    order_.splice(order_.end(), order_, it->second.place);
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

}  // namespace tolvexan::server
