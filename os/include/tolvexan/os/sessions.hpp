// Emulated console sessions and the tokens that start a program in one.
// Under the system root:
//   sessions/console         the id of the session attached to the physical
//                            console ("none": no session); missing means 1
//   sessions/winlogon-<id>   a winlogon process of session <id>: its pid
//   sessions/fail            "winlogon-token" or "service-token": that token
//                            cannot be had
//   sessions/started         one line per program started in a session:
//                            "pid=<pid> session=<id> token=<kind> desktop=<d>"
// A program "started in a session" is a real child process; the session is
// what this layer records for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// WTSGetActiveConsoleSessionId.
std::uint32_t active_console_session();
Result<void> set_console_session(std::optional<std::uint32_t> session);

struct WinlogonProcess {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
};
// The first winlogon process whose session is `session`.
std::optional<WinlogonProcess> find_winlogon(std::uint32_t session);

struct SessionToken {
  enum class Kind { winlogon, service } kind = Kind::service;
  std::uint32_t session = 0;
};
// The primary token duplicated from that winlogon process.
Result<SessionToken> winlogon_token(const WinlogonProcess& winlogon);
// The process's own token, duplicated and moved into `session`.
Result<SessionToken> service_token_in_session(std::uint32_t session);

// A child process that this process started; ending the record does not end
// the child.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), exit_(o.exit_) { o.pid_ = 0; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Its exit code once it has ended (a signal's death counts as 128 + the
  // signal), without waiting; none while it runs.
  std::optional<int> try_exit_code();
  // Ends it now; its exit code is then `code`.
  void terminate(int code);
  // Waits up to `limit` for its end.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_;
};

// CreateProcessAsUser: starts argv (argv[0] the program, never a shell) in
// `folder` with the inherited environment, in the token's session on
// `desktop`, and records it in sessions/started.
Result<ChildProcess> start_process_in_session(const SessionToken& token, const std::vector<std::string>& argv,
                                              const std::filesystem::path& folder, const std::string& desktop);

// The recorded session of a process started through this layer; none for
// any other process.
std::optional<std::uint32_t> process_session(std::uint32_t pid);

}  // namespace tolvexan::os
