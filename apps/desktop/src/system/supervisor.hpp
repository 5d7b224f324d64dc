// The service's supervisor: keeps one host process (`remote run --system`)
// running in the console session, restarts it with a back-off, moves it when
// the console session changes, and stops the service with exit code 75 when
// the host ends with 75 after installing a newer build. The system it works
// on and the clock are passed in, so that tests drive it on a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tolvexan::desktop::system {

using SupervisorClock = std::chrono::steady_clock;

// The exit code with which the host says a newer build is installed.
inline constexpr int kHostUpdatedExit = 75;

// A started host process.
class SupervisedHost {
 public:
  virtual ~SupervisedHost() = default;
  virtual std::uint32_t pid() const = 0;
  // Its exit code once ended (tested without waiting); none while it runs or
  // when the code cannot be read.
  virtual std::optional<int> exit_code() = 0;
  // Ends it with exit code 1 and waits up to 5 s.
  virtual void end() = 0;
};

// What the supervisor asks of the system.
class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The console's session id, kNoConsoleSession when none is attached.
  virtual std::uint32_t console_session() = 0;
  virtual Result<std::unique_ptr<SupervisedHost>> start_host(std::uint32_t session) = 0;
};

class Supervisor {
 public:
  Supervisor(HostSystem& system, SupervisorClock::time_point now) : system_(system), next_start_(now) {}

  // One pass of the loop: a host that ended, a moved console session, a due
  // start. True when the service must stop (the host ended with 75).
  bool pass(SupervisorClock::time_point now);
  // The stop sequence's first step: ends a running host.
  void end_host();

  std::optional<std::uint32_t> exit() const { return exit_; }
  bool host_running() const { return host_ != nullptr; }
  SupervisorClock::time_point next_start() const { return next_start_; }
  std::chrono::seconds backoff() const { return backoff_; }

 private:
  void after_failure(SupervisorClock::time_point now);

  HostSystem& system_;
  std::unique_ptr<SupervisedHost> host_;
  std::uint32_t host_session_ = 0;
  SupervisorClock::time_point host_started_{};
  SupervisorClock::time_point next_start_;
  std::chrono::seconds backoff_{1};
  std::optional<std::uint32_t> exit_;
};

}  // namespace tolvexan::desktop::system
