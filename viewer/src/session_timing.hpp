// The time rules of a viewer session, apart from its I/O so that they take
// `now` as a parameter: keyframe request spacing, the end grace after a
// channel closed, the terminal wait, picture stalls and the statistics step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "viewer/session.hpp"

namespace tolvexan::viewer {

using SessionClock = std::chrono::steady_clock;

// At most one request a second; a clock that went backwards refuses too.
class OncePerSecond {
 public:
  bool allow(SessionClock::time_point now) {
    if (last_ && (now < *last_ || now - *last_ < std::chrono::seconds(1))) return false;
    last_ = now;
    return true;
  }
  void forget() { last_.reset(); }
  std::optional<SessionClock::time_point> last() const { return last_; }

 private:
  std::optional<SessionClock::time_point> last_;
};

inline constexpr std::chrono::milliseconds kSessionTick{250};
inline constexpr std::chrono::milliseconds kEndGrace{500};
inline constexpr std::chrono::seconds kAbilitiesWait{5};
inline constexpr std::chrono::milliseconds kPictureStall{1500};

struct TickFacts {
  bool has_peer = false;
  bool live = false;
  bool video = false;
  bool terminal_wanted = false;
  bool host_can_shell_known = false;
  std::uint64_t serial = 0;  // the frame slot's
};

struct TickOutcome {
  bool grace_over = false;        // end with "The session ended."
  bool terminal_too_old = false;  // no abilities within 5 s of going live
  bool picture_stalled = false;   // ask for a keyframe (the request itself is rate-limited)
  std::optional<event::Stats> stats;
};

class SessionTimers {
 public:
  explicit SessionTimers(SessionClock::time_point start) : last_stats_at_(start) {}

  // The "control" channel closed, or the open terminal's "shell" channel.
  void channel_closed(SessionClock::time_point now) {
    if (!closed_at_) closed_at_ = now;
  }
  void went_live(SessionClock::time_point now) { live_since_ = now; }
  void link_stats(std::uint64_t bytes, std::uint64_t lost) {
    bytes_since_stats_ += bytes;
    lost_total_ = lost;
  }
  void decoder_ready(std::string_view name) { decoder_name_ = std::string(name); }

  TickOutcome tick(SessionClock::time_point now, const TickFacts& facts);

 private:
  std::optional<SessionClock::time_point> closed_at_;
  std::optional<SessionClock::time_point> live_since_;
  std::optional<SessionClock::time_point> last_picture_at_;
  std::uint64_t last_serial_ = 0;
  SessionClock::time_point last_stats_at_;
  std::uint64_t serial_at_stats_ = 0;
  std::uint64_t bytes_since_stats_ = 0;
  std::uint64_t lost_total_ = 0;
  std::string decoder_name_;
};

}  // namespace tolvexan::viewer
