#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvexan::base {

namespace {

// Reads /proc/PID/NAME into `buf` (NUL-terminated); its length, or -1.
long read_proc_file(std::uint32_t pid, const char* name, char* buf, long size) {
  char path[64] = "/proc/";
  int at = 6;
  char digits[16];
  int nd = 0;
  for (std::uint32_t v = pid; v > 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) path[at++] = digits[--nd];
  path[at++] = '/';
  for (const char* c = name; *c != '\0' && at < 62; ++c) path[at++] = *c;
  path[at] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long n = 0;
  while (n < size - 1) {
    ssize_t got = ::read(fd, buf + n, static_cast<std::size_t>(size - 1 - n));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += got;
  }
  ::close(fd);
  buf[n] = '\0';
  return n;
}

// The unsigned decimal number at `*at`, moving past it; none without digits.
std::optional<std::uint64_t> number_at(const char*& at) {
  if (*at < '0' || *at > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) n = n * 10 + static_cast<std::uint64_t>(*at - '0');
  return n;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  char stat[1024];
  const long n = read_proc_file(pid, "stat", stat, sizeof stat);
  if (n <= 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: the
  // fields start after the last ')'.
  long close = -1;
  for (long i = 0; i < n; ++i) {
    if (stat[i] == ')') close = i;
  }
  if (close < 0 || close + 2 >= n) return std::nullopt;
  const char* at = stat + close + 2;
  // Z: ended, not yet reaped; X: dead.
  if (*at == 'Z' || *at == 'X') return std::nullopt;
  // The state is field 3, the start time field 22.
  for (int field = 3; field < 22; ++field) {
    while (*at != ' ' && *at != '\0') ++at;
    if (*at == '\0') return std::nullopt;
    ++at;
  }
  return number_at(at);
}

bool started_by(std::uint64_t ticks, const timespec& written) {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return false;
  const std::int64_t tick = 1000000000 / per_second;
  timespec wall_before{}, boot{}, wall_after{};
  ::clock_gettime(CLOCK_REALTIME, &wall_before);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_REALTIME, &wall_after);
  const std::int64_t boot_on_wall =
      nanoseconds(wall_before) + (nanoseconds(wall_after) - nanoseconds(wall_before)) / 2 - nanoseconds(boot);
  // The start is cut down to its tick, which only moves it earlier; a
  // file's time comes from the coarse clock and may be up to a timer tick
  // (10 ms at most) before the write: two ticks of room cover both.
  const std::int64_t started = boot_on_wall + static_cast<std::int64_t>(ticks) * tick;
  return started <= nanoseconds(written) + 2 * tick;
}

bool is_own_user_process(std::uint32_t pid) {
  if (pid == 0) return false;
  char status[4096];
  if (read_proc_file(pid, "status", status, sizeof status) <= 0) return false;
  const char* line = std::strstr(status, "\nUid:");
  if (line == nullptr) return false;
  const char* at = line + 5;
  while (*at == '\t' || *at == ' ') ++at;
  const auto real = number_at(at);
  while (*at == '\t' || *at == ' ') ++at;
  const auto effective = number_at(at);
  return real && effective && *real == ::getuid() && *effective == ::geteuid();
}

ProcessHandle::ProcessHandle(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffff) return;
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd_ < 0) fd_ = -1;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::signal(int signal) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

bool ProcessHandle::wait_for_end(int ms) const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

}  // namespace tolvexan::base
