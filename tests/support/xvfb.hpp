// Test support: a private Xvfb server per test, and small helpers to run
// X clients (xclip and the like) with argv arrays against a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Starts child processes with posix_spawn and keeps each wait for their output or exit against a
// deadline. One part runs a program to its end, feeding its input and collecting its output in a
// single poll loop; the other starts a display server, waits for it to report its display number
// through a pipe, and returns an object that owns the process. That object stops the server when
// destroyed, so it must outlive the clients that use the display. Both parts share the same
// polling, waiting and stopping helpers.
extern char** environ;

namespace tolvexan::test {

using namespace std::chrono_literals;

struct ProcessResult {
  // Also stays -1 when the program dies of a signal.
  int exit_code = -1;  // -1: killed at the deadline or failed to start
  std::string out;
};

namespace detail {

inline int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past becomes 0, a plain check without waiting; a negative timeout would
  // make poll block forever.
  int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
  int n;
  do {
    n = ::poll(fds, count, timeout);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Asks waitpid before looking at the clock, so a child that has already ended is reaped even when
// the deadline has passed. An error other than EINTR (no such child, for one) also returns true,
// and `status` then keeps the caller's value.
inline bool wait_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // waitpid has no timeout; a short nap keeps this loop cheap.
    ::usleep(5000);
  }
}

// Gives the process 5 s to end on SIGTERM, then kills it. It returns only after waiting for the
// child, so no zombie stays behind.
inline void stop_process(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::steady_clock::now() + 5s, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace detail

// Runs argv[0] (looked up on PATH) with `input` on its standard input; keeps
// its standard output unless `keep_output` is false (then both output streams
// go to /dev/null, for programs that leave a child running in the background).
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                                 std::chrono::milliseconds timeout = 10s, bool keep_output = true) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end of
  // its own input pipe, it would never see the end of its input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (keep_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    // No child then holds the output pipe, so the loop below reads its end at once instead of
    // waiting for a background process to close it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings in `argv`, which must hold at least the program name:
  // args[0] is what gets looked up.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent drops the child's two pipe ends next; while it held the write end of the output
  // pipe, read could not return 0.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return result;
  }
  // One deadline covers both the exchange of data and the wait for the exit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the pipe is closed at once, so the child reads end of file. Otherwise writes
  // must not block: a child stuck on a full output pipe would wait for us while we waited for it.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  bool timed_out = false;
  ::signal(SIGPIPE, SIG_IGN);
  while (in_fd >= 0 || out_fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    // Only open descriptors are packed into the array, so a slot has no fixed meaning and the loop
    // below tells them apart by number.
    if (in_fd >= 0) fds[n++] = pollfd{in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = pollfd{out_fd, POLLIN, 0};
    if (detail::poll_until(fds, n, deadline) <= 0) {
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that closed its input gives EPIPE here, as SIGPIPE is ignored. Counting the rest
        // as written makes the next test close the pipe, while output is still read.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
      } else {
        char buffer[65536];
        ssize_t r = ::read(out_fd, buffer, sizeof buffer);
        if (r > 0) {
          result.out.append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(out_fd);
          out_fd = -1;
        }
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  int status = 0;
  // A program may close its output and run on, so its exit is awaited separately. On a timeout the
  // output read so far is still returned.
  if (timed_out || !detail::wait_exit(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// One Xvfb server on a display number that the server picks itself
// (-displayfd), listening on its Unix socket only.
class Xvfb {
 public:
  // `extra` goes after the standard arguments (e.g. {"-extension", "MIT-SHM"}).
  static std::optional<Xvfb> start(std::string* error, const std::string& screen = "1280x800x24",
                                   std::chrono::milliseconds timeout = 15s,
                                   const std::vector<std::string>& extra = {}) {
    auto fail = [&](std::string text) {
      if (error) *error = std::move(text);
      return std::nullopt;
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    // The number is passed on the command line, so it must be known before the spawn. The copy
    // that dup2 makes there stays open across exec, unlike the original.
    constexpr int kChildFd = 200;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Its own words, kept to say why it did not start (a file in memory,
    // which it goes on writing to once started: it writes little).
    const int words = ::memfd_create("xvfb-stderr", MFD_CLOEXEC);
    if (words >= 0) {
      posix_spawn_file_actions_adddup2(&actions, words, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> argv = {"Xvfb",         "-displayfd", std::to_string(kChildFd), "-nolisten", "tcp",
                                     "-screen",      "0",          screen,                   "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      if (words >= 0) ::close(words);
      return fail(std::string("could not start Xvfb: ") + std::strerror(spawned));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string number;
    bool done = false, closed = false;
    // Reads byte by byte up to the newline: "99\n" leaves "99" in `number`, and the display
    // becomes ":99".
    while (!done) {
      pollfd p{fds[0], POLLIN, 0};
      if (detail::poll_until(&p, 1, deadline) <= 0) break;
      char c;
      ssize_t r = ::read(fds[0], &c, 1);
      if (r <= 0) {
        closed = true;  // it closed the descriptor: it has ended, or is ending
        break;
      }
      if (c == '\n') {
        done = true;
      } else {
        number.push_back(c);
      }
    }
    ::close(fds[0]);
    if (!done || number.empty()) {
      int status = 0;
      // A closed pipe means the exit status should follow shortly, so it is awaited for the
      // message. After a timeout, or if the process lingers, it is stopped instead and `status` is
      // not used.
      const bool ended = closed && detail::wait_exit(pid, std::chrono::steady_clock::now() + 5s, status);
      if (!ended) detail::stop_process(pid);
      std::string said;
      if (words >= 0) {
        char buffer[2048];
        // Reads from offset 0 explicitly, because the file position is shared with the server and
        // has moved with what it wrote.
        const ssize_t n = ::pread(words, buffer, sizeof buffer, 0);
        if (n > 0) said.assign(buffer, static_cast<std::size_t>(n));
        ::close(words);
      }
      // Its first lines say it (a usage text follows a wrong option).
      std::size_t cut = 0;
      // Finds the third newline: for "a\nb\nc\nd" `cut` goes 1, 3, 5 and "a\nb\nc" is kept. With
      // fewer newlines it ends as npos and the text stays whole.
      for (int line = 0; line < 3 && cut != std::string::npos; ++line) cut = said.find('\n', cut == 0 ? 0 : cut + 1);
      if (cut != std::string::npos) said.resize(cut);
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      std::string why = !ended ? "Xvfb reported no display within " + std::to_string(timeout.count()) + " ms"
                        : WIFEXITED(status) ? "Xvfb exited with " + std::to_string(WEXITSTATUS(status)) +
                                                  " before reporting a display"
                                            : "Xvfb died of signal " + std::to_string(WTERMSIG(status)) +
                                                  " before reporting a display";
      return fail(said.empty() ? why : why + ": " + said);
    }
    if (words >= 0) ::close(words);
    // From here the object owns the process, and its destructor stops it.
    Xvfb server;
    server.pid_ = pid;
    server.display_ = ":" + number;
    return server;
  }

  // The source gives up its pid, or its destructor would stop the server that the new object now
  // owns.
  Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }
  Xvfb& operator=(Xvfb&& other) noexcept {
    if (this != &other) {
      // The server held so far is stopped and reaped before the other one is taken over.
      if (pid_ > 0) detail::stop_process(pid_);
      pid_ = std::exchange(other.pid_, -1);
      display_ = std::move(other.display_);
    }
    return *this;
  }
  ~Xvfb() {
    // The check matters for a moved-from object: kill with pid -1 would signal every process this
    // user may signal.
    if (pid_ > 0) detail::stop_process(pid_);
  }

  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tolvexan::test
