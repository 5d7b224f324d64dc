/*
 * Turns the time and the facts of one tick into what the session should do next. The order
 * matters: an expired end grace hides everything else, a terminal timeout comes next, and without
 * video the picture and statistics state is left as it was.
 */
#include "viewer/session_timing.hpp"

namespace tolvexan::viewer {

TickOutcome SessionTimers::tick(SessionClock::time_point now, const TickFacts& facts) {
  TickOutcome out;
  if (closed_at_ && now - *closed_at_ >= kEndGrace) {
    out.grace_over = true;
    return out;
  }
  if (!facts.has_peer) return out;
  if (facts.terminal_wanted && !facts.host_can_shell_known && live_since_ && now - *live_since_ >= kAbilitiesWait) {
    out.terminal_too_old = true;
    return out;
  }
  if (!facts.video) return out;

  if (facts.serial != last_serial_) {
    last_serial_ = facts.serial;
    last_picture_at_ = now;
  }
  if (facts.live) {
    auto since = last_picture_at_ ? last_picture_at_ : live_since_;
    if (since && now - *since > kPictureStall) out.picture_stalled = true;
  }
  // Each step covers at least a second, so elapsed is never zero; 250,000 bytes in 2 s make 1,000
  // kbit/s.
  if (now - last_stats_at_ >= std::chrono::seconds(1)) {
    const double elapsed = std::chrono::duration<double>(now - last_stats_at_).count();
    last_stats_at_ = now;
    const std::uint64_t pictures = last_serial_ - serial_at_stats_;
    serial_at_stats_ = last_serial_;
    const std::uint64_t bytes = bytes_since_stats_;
    bytes_since_stats_ = 0;
    if (facts.live) {
      out.stats = event::Stats{decoder_name_, static_cast<double>(pictures) / elapsed,
                               static_cast<double>(bytes) * 8.0 / elapsed / 1000.0, lost_total_};
    }
  }
  return out;
}

}  // namespace tolvexan::viewer
