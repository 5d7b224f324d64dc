/*
 * Connects one capture source to the frame slot and keeps it connected while monitors come and go.
 * A start gathers the keep-awake channel, the layout watch and perhaps a hold on the virtual
 * monitor, polls for a monitor, spawns the source thread for it and stores the lot as one running
 * state under lock_. From then on select_display and the "displays" thread both edit that state
 * under the same lock, and each stops the old source before the next one publishes into the shared
 * slot. The platform class forwards these steps to X11, the test pattern and the virtual monitor.
 */
#include "host/capture/screen_capture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "host/capture/synthetic.hpp"
#include "host/desktop.hpp"
#include "host/display_threads.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {

namespace {

constexpr const char* kScreenCaptureLog = "tolvexan_host::capture";
using namespace std::chrono_literals;

// Exact, case-sensitive match: "DXGI" is not "dxgi", and an unset variable matches no value.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// The X server's screen-change events. A wait that the server ends (it went
// away) ends the following for good.
class X11LayoutWatch final : public LayoutWatch {
 public:
  explicit X11LayoutWatch(os::ScreenLayoutWatcher watcher) : watcher_(std::move(watcher)) {}
  bool wait() override {
    for (;;) {
      // The hour only bounds a single wait. When it passes without a change the result is a
      // success holding false, and the loop waits again unless stop was called.
      auto changed = watcher_.wait(std::chrono::hours(1));
      if (!changed) {
        TVX_DEBUG(kScreenCaptureLog, "following the displays: {}", changed.error().to_string());
        return false;
      }
      if (*changed) return true;
      if (stopped_.load()) return false;
    }
  }
  void stop() override {
    // The flag goes up before the interrupt: a wait woken with no change to report must find it
    // set, or the loop would go back to waiting.
    stopped_.store(true);
    watcher_.interrupt();
  }

 private:
  os::ScreenLayoutWatcher watcher_;
  std::atomic<bool> stopped_{false};
};

class SystemCapturePlatform final : public CapturePlatform {
 public:
  explicit SystemCapturePlatform(X11CaptureOptions options) : options_(std::move(options)) {}

  std::vector<MonitorInfo> list_capture_monitors(const CaptureSource& source) override {
    // The test pattern has exactly one monitor, made from the requested size, so a start finds it
    // on the first pass.
    if (source.kind == CaptureSource::Synthetic) return {test_pattern_monitor(source.width, source.height)};
    X11MonitorEnumerator enumerator(options_.display);
    return enumerate_monitors(enumerator);
  }

  // An answer that can't be had counts as attached, which leaves start to go by the monitor list
  // alone.
  bool outputs_attached() override { return os::screen_outputs_attached(options_.display).value_or(true); }

  VirtualMonitorState virtual_monitor_state() override { return host::virtual_monitor_state(); }
  Result<void> turn_virtual_monitor_on() override { return host::turn_virtual_monitor_on(); }
  void give_virtual_monitor_back() override { spawn_virtual_monitor_thread(); }

  Result<CaptureGuard> spawn_capture_source(const CaptureSource& source, const MonitorInfo& monitor,
                                            std::shared_ptr<FrameSlot> frames) override {
    if (source.kind == CaptureSource::Synthetic) {
      TVX_TRY(auto running, SyntheticCapture::start(std::move(frames), monitor.width, monitor.height, source.fps,
                                                    busy_test_pattern_from_env()));
      auto shared = std::shared_ptr<SyntheticCapture>(std::move(running));
      // The callable owns the pattern: resetting the last share runs the SyntheticCapture
      // destructor, which raises the stop flag and joins the thread.
      return CaptureGuard([shared]() mutable { shared.reset(); });
    }
    if (env_is("TOLVEXAN_CAPTURE", "dxgi") || is_local_system()) {
      TVX_TRY(auto started, spawn_dxgi_capture(monitor, std::move(frames), options_));
      return std::move(started.first);
    }
    return spawn_windows_capture(monitor, std::move(frames), options_);
  }

  std::optional<base::UnboundedSender<base::Unit>> start_keep_awake() override {
    auto [tx, rx] = base::unbounded_channel<base::Unit>();
    // A thread that can't be created costs only the keep-awake; start carries on without a
    // channel.
    try {
      DisplayThreads::instance().start("awake", [rx = std::move(rx)]() mutable { run_keep_awake_thread(std::move(rx)); });
    } catch (const std::system_error& e) {
      TVX_WARN("tolvexan_host::capture::win", "cannot keep the display on: {}", e.what());
      return std::nullopt;
    }
    return std::move(tx);
  }

  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }

  std::unique_ptr<LayoutWatch> watch_layout(const CaptureSource& source) override {
    if (source.kind != CaptureSource::Screen) return nullptr;
    auto watcher = os::ScreenLayoutWatcher::open(options_.display);
    if (!watcher) {
      TVX_DEBUG(kScreenCaptureLog, "the displays can't be followed: {}", watcher.error().to_string());
      return nullptr;
    }
    return std::make_unique<X11LayoutWatch>(std::move(*watcher));
  }

 private:
  X11CaptureOptions options_;
};

}  // namespace

Error no_monitor_error() {
  return Error("no monitor connected: plug one in, or use an HDMI dummy plug", kCaptureErrorNoMonitor);
}

std::optional<CaptureSource> synthetic_capture_from_env() {
  if (env_is("TOLVEXAN_CAPTURE", "synthetic")) {
    // The size follows TOLVEXAN_TEST_PATTERN_SIZE and falls back to the default when that is unset
    // or unusable; the rate is fixed.
    const PatternSize size = test_pattern_size_from_env();
    return CaptureSource::synthetic(size.width, size.height, 30);
  }
  return std::nullopt;
}

std::shared_ptr<CapturePlatform> system_capture_platform(X11CaptureOptions options) {
  return std::make_shared<SystemCapturePlatform>(std::move(options));
}

ScreenCapture::ScreenCapture(CaptureSource source, std::shared_ptr<CapturePlatform> platform)
    : source_(source), platform_(std::move(platform)) {}

ScreenCapture::~ScreenCapture() {
  stop_following();  // before the lock: the thread may be waiting for it
  std::lock_guard lock(lock_);
  drop_running_capture(state_);
}

void ScreenCapture::start_following(std::unique_ptr<LayoutWatch> watch) {
  std::lock_guard lock(follower_lock_);
  if (follower_.joinable()) return;  // a start that raced this one follows already
  // The thread keeps a raw pointer. Moving the unique_ptr into follower_watch_ leaves the object
  // where it is, and stop_following frees it only after the join.
  LayoutWatch* w = watch.get();
  try {
    follower_ = std::thread([this, w] {
      pthread_setname_np(pthread_self(), "displays");
      while (w->wait()) follow_monitors(platform_->list_capture_monitors(source_));
    });
  } catch (const std::system_error& e) {
    // The watch is freed on return, and the capture goes on with the monitors listed at its start.
    TVX_WARN(kScreenCaptureLog, "the displays can't be followed: {}", e.what());
    return;
  }
  follower_watch_ = std::move(watch);
}

// Joins while holding follower_lock_, which the thread never takes. The thread does take lock_, in
// follow_monitors, so a caller must not hold that one or the join would never end.
void ScreenCapture::stop_following() {
  std::lock_guard lock(follower_lock_);
  if (!follower_.joinable()) return;
  follower_watch_->stop();
  follower_.join();
  follower_watch_.reset();
}

void ScreenCapture::follow_monitors(std::vector<MonitorInfo> list) {
  std::lock_guard lock(lock_);
  // No monitor at all (the outputs were switched off for a moment): the
  // capture goes on with what it had.
  if (!state_ || list.empty() || list == state_->monitors) return;
  state_->monitors = std::move(list);
  // Both pointers lead into the stored list, which stays unchanged until the end of this function.
  // Example: display 2 is captured and the new list holds only display 1, so same stays null and
  // display 1 is captured instead.
  const MonitorInfo* same = nullptr;
  const MonitorInfo* primary = nullptr;
  for (const auto& m : state_->monitors) {
    if (m.id == state_->monitor.id) same = &m;
    if (m.primary && !primary) primary = &m;
  }
  if (same) {
    if (!(*same == state_->monitor)) {
      // The capture thread follows the monitor by itself.
      state_->monitor = *same;
      TVX_INFO(kScreenCaptureLog, "the display changed id={} width={} height={} left={} top={}", same->id,
               same->width, same->height, same->left, same->top);
    }
  } else {
    // The monitor being captured was taken away: the main one (or the first)
    // is captured instead.
    const MonitorInfo next = primary ? *primary : state_->monitors.front();
    // The old source is stopped before the next is spawned, because the slot takes one publisher
    // at a time. The exchange leaves an empty guard in the state, which is what remains there if
    // the next source fails.
    CaptureGuard old = std::exchange(state_->guard, CaptureGuard{});
    old.release();
    auto guard = platform_->spawn_capture_source(source_, next, frames_);
    if (guard) {
      // Logged before the monitor is replaced, since the message names the display that went.
      TVX_INFO(kScreenCaptureLog, "display {} is gone: capturing display {} width={} height={}", state_->monitor.id,
               next.id, next.width, next.height);
      state_->guard = std::move(*guard);
      state_->monitor = next;
    } else {
      // Running without a source, still naming the monitor that went, so
      // that choosing another display starts one.
      TVX_WARN(kScreenCaptureLog, "display {} is gone and display {} failed to start: {}", state_->monitor.id, next.id,
               guard.error().to_string());
    }
  }
  // The value only has to differ from the last: the first change sends 1, the next 2. It goes out
  // after a failed replacement too, because the list has changed by then.
  layout_.send(++layout_generation_);
}

void ScreenCapture::drop_running_capture(std::optional<RunningCapture>& state) {
  if (!state) return;
  // Taken apart in place, in this order (a moved-out copy would do the same,
  // but GCC 12 at -O3 then warns wrongly of an uninitialised pointer).
  state->guard.release();  // the capture thread stops and is joined first
  state->monitors.clear();
  state->keep_awake.reset();
  // The virtual monitor is given back only now that no thread captures it.
  state->virtual_monitor.reset();
  state.reset();
}

// Takes lock_ only briefly at both ends and not over the polling, so the other methods still
// answer during a long wait. What has been gained so far sits in locals, which undo it on an early
// return.
Result<void> ScreenCapture::start() {
  {
    std::lock_guard lock(lock_);
    if (state_) return {};
  }
  const bool screen = source_.kind == CaptureSource::Screen;
  std::optional<base::UnboundedSender<base::Unit>> keep_awake;
  // Begun before the polling, so that it is already in effect while the loop waits for a display
  // to appear.
  if (screen) keep_awake = platform_->start_keep_awake();
  // Watching before the monitors are listed: no change after the listing is missed.
  std::unique_ptr<LayoutWatch> watch = platform_->watch_layout(source_);

  std::optional<VirtualMonitorHold> hold;
  bool tried = false;
  const bool allow_vm = screen && allow_virtual_monitor_;
  // A virtual monitor that is on already would be listed at once, and the loop would end before
  // asking for it. The hold is therefore taken here, so that this capture has its own.
  if (allow_vm && platform_->virtual_monitor_state().tag == VirtualMonitorState::On) {
    auto on = platform_->turn_virtual_monitor_on();
    if (on) {
      hold.emplace(platform_);
      tried = true;
    } else {
      // tried stays false, so the loop below may ask once more.
      TVX_WARN(kScreenCaptureLog, "virtual monitor: {}", on.error().to_string());
    }
  }

  const auto started = platform_->now();
  auto deadline = started + 8s;
  std::vector<MonitorInfo> list;
  for (;;) {
    auto found = platform_->list_capture_monitors(source_);
    // A listing counts only while an output is attached to the desktop; the test pattern has no
    // output to check.
    bool attached = !screen || platform_->outputs_attached();
    if (attached && !found.empty()) {
      list = std::move(found);
      break;
    }
    auto now = platform_->now();
    // The list ends up empty on this path, whether nothing was found or monitors were listed
    // without an attached output, and the start fails with no_monitor.
    if (now >= deadline) {
      if (attached) list = std::move(found);
      break;
    }
    // Asked once at most. With no monitor and calls that take no time, the passes come at 0, 250
    // and 500 ms, and the third turns the virtual one on. If that fails, the deadline becomes now:
    // one more pass follows after the sleep, and it is the last.
    if (allow_vm && !tried && now - started >= 500ms) {
      tried = true;
      auto on = platform_->turn_virtual_monitor_on();
      if (on) {
        hold.emplace(platform_);
        // Counted from after the call, so that the monitor gets its full 15 s to appear however
        // long the switching took.
        deadline = platform_->now() + 15s;
      } else {
        TVX_WARN(kScreenCaptureLog, "no monitor, and the virtual one can't be turned on: {}", on.error().to_string());
        deadline = now;
      }
    }
    platform_->sleep_for(250ms);
  }

  // The first primary monitor wins, else the first listed: of displays 5 and 7 with 7 primary it
  // is 7, with neither primary it is 5.
  const MonitorInfo* chosen = nullptr;
  for (auto& m : list) {
    if (m.primary) {
      chosen = &m;
      break;
    }
  }
  if (!chosen && !list.empty()) chosen = &list.front();
  if (!chosen) return no_monitor_error();  // the hold, then the keep-awake end, go with the locals
  // A copy, because chosen points into list, which is moved into the state further down.
  MonitorInfo monitor = *chosen;

  // 250 ms is the length of one sleep: below it the monitor was there at the first look, and
  // without a hold nothing is logged.
  auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform_->now() - started).count();
  if (hold) {
    TVX_INFO(kScreenCaptureLog, "capturing the virtual monitor after_ms={} width={} height={}", after_ms, monitor.width,
             monitor.height);
  } else if (after_ms >= 250) {
    TVX_INFO(kScreenCaptureLog, "the display woke up after_ms={}", after_ms);
  }

  auto guard = platform_->spawn_capture_source(source_, monitor, frames_);
  if (!guard) {
    hold.reset();
    keep_awake.reset();
    return std::move(guard).error();
  }
  std::optional<RunningCapture> previous;
  {
    std::lock_guard lock(lock_);
    // Two starts may both have passed the check at the top. The later one to finish wins; the
    // state it displaces is taken out under the lock but ended outside it, as ending it joins a
    // thread.
    previous = std::move(state_);
    state_ = RunningCapture{std::move(list), monitor, std::move(*guard), std::move(keep_awake), std::move(hold)};
  }
  drop_running_capture(previous);  // a start that finished meanwhile: its thread is stopped
  // Comes after the state is stored: follow_monitors ignores a listing while there is no state, so
  // a change handled earlier would be lost.
  if (watch) start_following(std::move(watch));
  return {};
}

// Holds lock_ throughout, the stop of the old source and the start of the new one included, so a
// layout change arriving meanwhile waits and then finds a finished state.
Result<MonitorInfo> ScreenCapture::select_display(std::uint32_t id) {
  std::lock_guard lock(lock_);
  if (!state_) return Error("the capture hasn't started");
  const MonitorInfo* wanted = nullptr;
  for (auto& m : state_->monitors) {
    if (m.id == id) {
      wanted = &m;
      break;
    }
  }
  if (!wanted) return Error(fmt::format("no display {}", id));
  MonitorInfo copy = *wanted;
  // The display already captured is not restarted.
  if (copy.id == state_->monitor.id) return copy;

  CaptureGuard old = std::exchange(state_->guard, CaptureGuard{});
  old.release();
  auto guard = platform_->spawn_capture_source(source_, copy, frames_);
  if (!guard) {
    // Back to the display the host still names, so that the viewer keeps a
    // live picture of it rather than the last frame of a stopped source.
    auto back = platform_->spawn_capture_source(source_, state_->monitor, frames_);
    if (back) {
      state_->guard = std::move(*back);
      TVX_WARN(kScreenCaptureLog, "display {} failed to start ({}); still capturing display {}", id,
               guard.error().to_string(), state_->monitor.id);
      // The caller gets the error of the display it asked for although a capture runs again;
      // current_monitor still names the old display.
      return std::move(guard).error();
    }
    // Neither starts: the capture is over rather than frozen on a display it
    // claims to show.
    TVX_WARN(kScreenCaptureLog, "display {} failed to start and display {} can't be resumed ({}): the capture stopped", id,
             state_->monitor.id, back.error().to_string());
    // Leaves no state, so is_running turns false and a later start begins afresh.
    drop_running_capture(state_);
    return std::move(guard).error();
  }
  state_->guard = std::move(*guard);
  state_->monitor = copy;
  TVX_INFO(kScreenCaptureLog, "capturing another display id={} width={} height={}", copy.id, copy.width, copy.height);
  return copy;
}

// Returns a copy made under the lock, as the "displays" thread may replace the record at any
// moment.
std::optional<MonitorInfo> ScreenCapture::current_monitor() const {
  std::lock_guard lock(lock_);
  if (!state_) return std::nullopt;
  return state_->monitor;
}

std::vector<MonitorInfo> ScreenCapture::monitors() const {
  std::lock_guard lock(lock_);
  if (!state_) return {};
  return state_->monitors;
}

bool ScreenCapture::is_running() const {
  std::lock_guard lock(lock_);
  return state_.has_value();
}

}  // namespace tolvexan::host
