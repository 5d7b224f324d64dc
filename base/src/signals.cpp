/*
 * Turns SIGINT and SIGTERM into a watched count. The handler only writes a byte to a pipe; a
 * detached thread reads the bytes, adds their number to the count and sends the new total to the
 * receivers. Subscribing arms the handlers first, and arming runs once per process.
 */
#include "base/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tolvexan::base {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<std::uint64_t> g_count{0};

extern "C" void on_quit_signal(int) {
  int saved = errno;
  char b = 1;
  // Async-signal-safe: only a write to the self-pipe.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  // The write may change errno, which the interrupted code may be about to read.
  errno = saved;
}

struct Watcher {
  WatchSender<std::uint64_t> sender;
  WatchReceiver<std::uint64_t> first;
};

Watcher& watcher() {
  static Watcher* w = [] {
    auto [tx, rx] = watch<std::uint64_t>(0);
    // Never deleted, so the detached thread can still use it while the process exits.
    return new Watcher{std::move(tx), std::move(rx)};
  }();
  return *w;
}

}  // namespace

void arm_quit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    watcher();
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([] {
      char buf[64];
      while (true) {
        ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Each byte is one signal: three read together add 3 but cause one send.
        auto total = g_count.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n);
        watcher().sender.send(total);
      }
    }).detach();
  });
}

std::uint64_t quit_signal_count() { return g_count.load(); }

WatchReceiver<std::uint64_t> subscribe_quit_signals() {
  arm_quit_signals();
  return watcher().sender.subscribe();
}

Task<void> quit_signal() {
  // Starts at the current version, so earlier signals do not complete the wait.
  auto rx = subscribe_quit_signals();
  co_await rx.changed();
}

}  // namespace tolvexan::base
