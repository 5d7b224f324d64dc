/*
 * Watches an X display from a thread of its own and turns the loss of its server into one value
 * that tasks can await. follow opens the watcher and starts the thread, which loops until a wait
 * fails and then stores the failure's text in gone_; screen_gone wakes on that and completes with
 * it. The destructor stops and joins the thread, so the raw pointers it holds stay valid for as
 * long as it runs.
 */
#include "host/capture/screen_presence.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "base/cancel.hpp"
#include "base/log.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {

namespace {
constexpr const char* kPresenceLog = "tolvexan_host::capture";
}  // namespace

// The thread that waits on the X server: layout changes are passed over, a
// wait that fails means the server went away.
struct ScreenPresence::Follower {
  explicit Follower(os::ScreenLayoutWatcher w) : watcher(std::move(w)) {}
  os::ScreenLayoutWatcher watcher;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

ScreenPresence::ScreenPresence() = default;

ScreenPresence::~ScreenPresence() {
  if (follower_ && follower_->thread.joinable()) {
    // Set before the interrupt: the woken thread checks it first, and so doesn't report a stop as
    // a lost screen.
    follower_->stopping.store(true);
    follower_->watcher.interrupt();
    follower_->thread.join();
  }
}

std::shared_ptr<ScreenPresence> ScreenPresence::follow(const CaptureSource& source, const std::string& display) {
  if (source.kind != CaptureSource::Screen) return nullptr;
  auto watcher = os::ScreenLayoutWatcher::open(display);
  if (!watcher) {
    TVX_DEBUG(kPresenceLog, "the screen can't be followed: {}", watcher.error().to_string());
    return nullptr;
  }
  auto presence = std::make_shared<ScreenPresence>();
  presence->follower_ = std::make_unique<Follower>(std::move(*watcher));
  Follower* f = presence->follower_.get();
  // A raw pointer on purpose: a shared one would let the thread keep its own presence alive, and
  // the destructor that ends the thread would not run.
  ScreenPresence* self = presence.get();
  try {
    f->thread = std::thread([f, self] {
      pthread_setname_np(pthread_self(), "screen");
      for (;;) {
        auto waited = f->watcher.wait(std::chrono::hours(1));
        if (f->stopping.load()) return;
        if (waited) continue;  // the layout changed, or an hour passed: the server is still there
        TVX_INFO(kPresenceLog, "the screen is gone: {}", waited.error().to_string());
        self->report_gone(waited.error().message());
        return;
      }
    });
  } catch (const std::system_error& e) {
    TVX_WARN(kPresenceLog, "the screen can't be followed: {}", e.what());
    return nullptr;
  }
  return presence;
}

void ScreenPresence::report_gone(std::string why) {
  gone_.send_if_modified([&](std::optional<std::string>& value) {
    // The first reason stands; false tells the watch that nothing changed.
    if (value) return false;
    value = std::move(why);
    return true;
  });
}

base::Task<std::string> screen_gone(std::shared_ptr<ScreenPresence> presence) {
  if (presence) {
    auto gone = presence->gone();
    presence.reset();  // the caller's share keeps it; this wait does not
    for (;;) {
      // Read before waiting, so a reason stored earlier completes the task at once.
      if (auto why = gone.borrow_and_update()) co_return *why;
      if (!co_await gone.changed()) break;
    }
  }
  co_await base::CancellationToken().cancelled();  // never
  co_return std::string();
}

}  // namespace tolvexan::host
