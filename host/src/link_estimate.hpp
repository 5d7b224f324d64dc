// The current link estimate in bits per second: one writer (the feedback
// interceptor), lock-free readers (video pump, pacer, resend budget).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace tolvexan::host {

class LinkEstimate {
 public:
  static constexpr std::uint64_t kInitialBps = 1'000'000;

  static std::shared_ptr<LinkEstimate> create() { return std::make_shared<LinkEstimate>(); }

  std::uint64_t bps() const { return bps_.load(std::memory_order_relaxed); }
  void store(std::uint64_t bps) { bps_.store(bps, std::memory_order_relaxed); }
  // Truncates; negative and NaN as 0, saturating at the top.
  void store_bps(double bps) { store(to_u64(bps)); }

  static std::uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  }

 private:
  std::atomic<std::uint64_t> bps_{kInitialBps};
};

}  // namespace tolvexan::host
