// Telling whether a process id still names the process that it named when a
// pid file was written. An id is handed out again once its process is gone,
// to anything: what a file says about an id holds only for a process that
// had started by the time the file was written, and only a process held by
// a handle can be signalled without hitting its successor.
//
// The three questions below take no lock and allocate nothing (plain
// system calls on buffers of their own), so that a child between fork() and
// exec() may ask them too.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace tolvexan::base {

// When the process started, in clock ticks since boot (the kernel's record,
// field 22 of /proc/PID/stat): the same for the whole life of a process,
// and other for each process that gets its id later. None when no process
// has the id, or it has ended (a zombie).
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// Whether a process that started at `ticks` (process_start_ticks) could
// have written a file last modified at `written`: it had started by then.
// The process's start is read on the boot clock and the file's time on the
// wall clock; the two are put side by side through their difference now,
// with the granularity of both allowed for.
bool started_by(std::uint64_t ticks, const timespec& written);

// Whether the process's real and effective user are this process's.
bool is_own_user_process(std::uint32_t pid);

// A handle on one process (a pidfd): signals sent through it reach that
// process or none, never one that gets its id after it ends.
class ProcessHandle {
 public:
  // A handle on the process that has `pid` now; an empty handle when there
  // is none or no handle can be opened.
  explicit ProcessHandle(std::uint32_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ~ProcessHandle();

  explicit operator bool() const { return fd_ >= 0; }
  // Sends `signal`; false when the process has ended or the handle is empty.
  bool signal(int signal) const;
  // Waits up to `ms` milliseconds for the process to end; true when it has.
  bool wait_for_end(int ms) const;

 private:
  int fd_ = -1;
};

}  // namespace tolvexan::base
