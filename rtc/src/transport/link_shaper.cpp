/*
 * Imitates a poor link: offer() drops a datagram or holds it with a due time, release() hands over
 * those that are due, and next_release() tells when to ask again. Time comes only from the
 * caller's `now`.
 */
#include "rtc_impl/transport/link_shaper.hpp"

namespace tolvexan::rtc {

LinkShaper::LinkShaper(LinkImpairment settings) : settings_(settings), random_(settings.seed) {}

bool LinkShaper::offer(Instant now, std::vector<std::uint8_t> datagram) {
  if (settings_.loss > 0 && draw_(random_) < settings_.loss) {
    ++lost_;
    return false;
  }
  Instant due = now;
  if (settings_.rate_bps > 0) {
    // Idle time earns no credit for a later burst.
    if (link_free_ < now) link_free_ = now;
    // What the bottleneck still holds, in bytes, at the rate it drains.
    auto backlog_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(link_free_ - now).count();
    // At 8,000,000 bit/s a backlog of 1 ms is 1,000,000 * 8,000,000 / 8e9 = 1000 bytes.
    auto backlog_bytes = static_cast<double>(backlog_ns) * static_cast<double>(settings_.rate_bps) / 8e9;
    if (backlog_bytes + static_cast<double>(datagram.size()) > static_cast<double>(settings_.queue_bytes)) {
      ++overflowed_;
      return false;
    }
    auto send_ns = static_cast<std::int64_t>(static_cast<double>(datagram.size()) * 8e9 /
                                             static_cast<double>(settings_.rate_bps));
    link_free_ += std::chrono::nanoseconds(send_ns);
    due = link_free_;
  }
  due += settings_.delay;
  held_.push_back(Held{due, std::move(datagram)});
  return true;
}

std::vector<std::vector<std::uint8_t>> LinkShaper::release(Instant now) {
  std::vector<std::vector<std::uint8_t>> out;
  // Testing only the front relies on due times in order, so `now` must not go backwards between
  // offers.
  while (!held_.empty() && held_.front().due <= now) {
    out.push_back(std::move(held_.front().datagram));
    held_.pop_front();
  }
  return out;
}

std::optional<LinkShaper::Instant> LinkShaper::next_release() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().due;
}

}  // namespace tolvexan::rtc
