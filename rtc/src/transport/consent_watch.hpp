// Whether the other side is still there, judged from what comes from it.
// Only what it authenticated counts (DTLS records that carry data, SRTP and
// SRTCP that pass their check), so that a datagram anyone could have sent
// in its name keeps nothing alive.
//
// After `disconnected_after` without anything the connection is
// disconnected, as browsers report it; the next thing heard connects it
// again. After `consent_expires_after` the other side's consent to receive
// has expired (RFC 7675) and the connection fails. The stack makes an idle
// link that works talk well within the first limit, leaving room for a few
// datagrams lost: SCTP heartbeats about once a second, RTCP reports once a
// second with media.
//
// Time is passed in; nothing here reads a clock.
#pragma once

#include <algorithm>
#include <chrono>

#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

class ConsentWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { connected, disconnected, expired };

  ConsentWatch(SilenceLimits limits, Clock::time_point now) : limits_(limits), last_heard_(now) {}

  void heard(Clock::time_point now) {
    if (now > last_heard_) last_heard_ = now;
  }

  // This side could not listen for `span` up to `now` (its process was
  // stopped, say): that time is not the other side's silence.
  void not_listening_for(Clock::duration span, Clock::time_point now) {
    if (span > Clock::duration::zero()) last_heard_ = std::min(last_heard_ + span, std::max(last_heard_, now));
  }

  Verdict verdict(Clock::time_point now) const {
    const auto silent = now - last_heard_;
    if (silent >= limits_.consent_expires_after) return Verdict::expired;
    if (silent >= limits_.disconnected_after) return Verdict::disconnected;
    return Verdict::connected;
  }

  // When the verdict next changes if nothing more is heard.
  Clock::time_point next_change(Clock::time_point now) const {
    const auto disconnect_at = last_heard_ + limits_.disconnected_after;
    if (now < disconnect_at) return disconnect_at;
    return last_heard_ + limits_.consent_expires_after;
  }

  Clock::duration silent_for(Clock::time_point now) const { return now - last_heard_; }
  const SilenceLimits& limits() const { return limits_; }

 private:
  SilenceLimits limits_;
  Clock::time_point last_heard_;
};

}  // namespace tolvexan::rtc
