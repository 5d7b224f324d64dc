/*
 * Decides, one pass at a time, whether the host process must be ended, moved or started. A pass
 * doesn't wait for a start to fall due: it compares times with the `now` it is given, so the
 * caller has to keep calling. The steps share the host, its session, the next start time and the
 * back-off, and their order lets a host lost in an early step be replaced in the same pass.
 */
#include "desktop/system/supervisor.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "tolvexan/os/sessions.hpp"

namespace tolvexan::desktop::system {

namespace {
constexpr const char* kServiceTarget = "tolvexan::system::service";
constexpr std::chrono::seconds kLongestBackoff{60};
constexpr std::chrono::seconds kLongRun{60};
}  // namespace

// The wait is used before it is doubled, so failures in a row wait 1, 2, 4, 8, 16, 32 and then 60
// s (64 is capped).
void Supervisor::after_failure(SupervisorClock::time_point now) {
  next_start_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, kLongestBackoff);
}

bool Supervisor::pass(SupervisorClock::time_point now) {
  // 1. Host ended?
  if (host_) {
    if (auto code = host_->exit_code()) {
      host_.reset();
      const auto ran = now >= host_started_ ? std::chrono::duration_cast<std::chrono::seconds>(now - host_started_)
                                            : std::chrono::seconds(0);
      TVX_INFO(kServiceTarget, "host exited code={} ran_secs={}", *code, ran.count());
      if (*code == kHostUpdatedExit) {
        exit_ = kHostUpdatedExit;
        return true;
      }
      // A run of 60 s or more clears earlier failures: the next start is 1 s away, whatever the
      // back-off had grown to.
      if (ran >= kLongRun) backoff_ = std::chrono::seconds(1);
      after_failure(now);
    }
  }
  // 2. and 3. The console session, and a host to move.
  const std::uint32_t console = system_.console_session();
  if (host_ && host_session_ != console) {
    TVX_INFO(kServiceTarget, "console session changed: moving the host from={} to={}", host_session_, console);
    end_host();
    // Due at once, so step 4 of this same pass starts the host in the new session; with no console
    // session it waits for one.
    next_start_ = now;
    backoff_ = std::chrono::seconds(1);
  }
  // 4. Start due?
  if (!host_ && console != os::kNoConsoleSession && now >= next_start_) {
    auto started = system_.start_host(console);
    if (started.ok()) {
      host_ = std::move(*started);
      host_session_ = console;
      host_started_ = now;
      TVX_INFO(kServiceTarget, "host started session={} pid={}", console, host_->pid());
    } else {
      TVX_WARN(kServiceTarget, "can't start the host: {} session={}", started.error().to_string(), console);
      after_failure(now);
    }
  }
  return false;
}

void Supervisor::end_host() {
  if (!host_) return;
  if (!host_->exit_code()) host_->end();
  host_.reset();
}

}  // namespace tolvexan::desktop::system
