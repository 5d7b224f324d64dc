#include "host/capture/x11_capture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "host/capture/pacing.hpp"
#include "host/capture/pointer_shape.hpp"
#include "host/capture/scaler.hpp"
#include "host/desktop.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDxgi = "tolvexan_host::capture::dxgi";
constexpr const char* kWin = "tolvexan_host::capture::win";

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Microseconds on the monotonic clock that every process of this computer
// shares: the stamps of the glass-to-glass measurement.
std::int64_t stamp_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The monitor's current rectangle, found by id in a fresh listing.
Result<os::ScreenRect> monitor_rect(std::uint32_t id, const std::string& display) {
  X11MonitorEnumerator monitors(display);
  for (auto& m : sort_monitors(monitors.raw_monitors())) {
    if (m.id == id) return os::ScreenRect{m.left, m.top, m.width, m.height};
  }
  return Error(fmt::format("display {} is gone", id));
}

// The pointer as last seen: position of its top-left corner relative to the
// monitor, and its shape.
struct PointerState {
  bool known = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t serial = 0;
  PointerShape shape;

  // Reads the pointer; true when its position or shape changed.
  bool update(os::ScreenGrabber& grabber) {
    auto c = grabber.cursor(serial);
    if (!c) return false;
    bool changed = !known;
    if (!c->bgra.empty() || c->serial != serial) {
      shape = PointerShape{PointerShape::color, c->width, c->height, c->width * 4, static_cast<std::int32_t>(c->hot_x),
                           static_cast<std::int32_t>(c->hot_y), std::move(c->bgra)};
      serial = c->serial;
      changed = true;
    }
    auto r = grabber.rect();
    std::int32_t nx = c->x - shape.hot_x - r.left, ny = c->y - shape.hot_y - r.top;
    if (nx != x || ny != y) changed = true;
    x = nx;
    y = ny;
    known = true;
    return changed;
  }
};

// A frame of the picture the grabber read last, its size made even, with the
// pointer drawn in and its width capped. The picture is copied once, from
// the grabber's image into a buffer that the slot hands back from a frame
// no one holds any more; the grabber's image stays as it was read, for the
// frames in which only the pointer moves.
Result<CapturedFrame> picture_frame(const os::ScreenGrabber& grabber, const PointerState& pointer, FrameSlot& frames,
                                    FrameScaler& scaler) {
  const auto r = grabber.rect();
  if (r.width < 2 || r.height < 2) return Error("an odd frame");
  CapturedFrame out;
  out.width = r.width & ~1u;
  out.height = r.height & ~1u;
  out.pixels = frames.spare_pixels(std::size_t{out.width} * out.height * 4);
  TVX_CHECK(grabber.copy_picture(out.pixels.data(), out.width, out.height));
  if (pointer.known) draw_pointer_shape(out.pixels.data(), out.width, out.height, pointer.shape, pointer.x, pointer.y);
  auto [w, h] = capped_frame_size(out.width, out.height);
  if (w != out.width) {
    auto scaled = scale_frame(scaler, out, w, h);
    if (scaled && *scaled) return std::move(**scaled);
  }
  return out;
}

bool odd_frame(const Error& e) { return e.message() == "an odd frame"; }

Result<os::ScreenGrabber> open_duplication(std::uint32_t id, const X11CaptureOptions& options) {
  if (!options.allow_shared_memory) return Error("shared memory capture is switched off");
  TVX_TRY(auto rect, monitor_rect(id, options.display));
  TVX_TRY(auto grabber, os::ScreenGrabber::open(rect, {options.display, true, true}));
  if (grabber.method() != os::GrabMethod::shared_memory) return Error("the X server refused MIT-SHM");
  return grabber;
}

Result<os::ScreenGrabber> open_gdi(const os::ScreenRect& rect, const X11CaptureOptions& options) {
  return os::ScreenGrabber::open(rect, {options.display, false, true});
}

bool same_rect(const os::ScreenRect& a, const os::ScreenRect& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// After a change of the screen's layout: the monitor's rectangle now, when it
// is not the one the grabber reads (nothing while the monitor is not listed:
// the controller chooses another display then).
std::optional<os::ScreenRect> moved_rect(std::uint32_t id, const os::ScreenGrabber& grabber,
                                         const X11CaptureOptions& options) {
  auto now = monitor_rect(id, options.display);
  if (!now || same_rect(*now, grabber.rect())) return std::nullopt;
  return *now;
}

void sleep_rest(const StopSignal& stop, Clock::time_point since, Clock::duration period) {
  auto elapsed = Clock::now() - since;
  if (elapsed < period) stop.wait_for(period - elapsed);
}

void dxgi_capture_loop(std::optional<os::ScreenGrabber> source, bool gdi_mode, DesktopHandle& desktop,
                       const MonitorInfo& monitor, FrameSlot& frames, const StopSignal& stop,
                       const X11CaptureOptions& options) {
  // GDI reads the monitor's rectangle as it was last seen; it follows the
  // monitor when the screen's layout changes.
  os::ScreenRect rect{monitor.left, monitor.top, monitor.width, monitor.height};
  FrameScaler scaler;
  PointerState pointer;
  bool have_picture = false;  // the grabber holds a picture of the desktop
  int failures = 0;
  auto last_publish = Clock::now() - 33ms;
  while (!stop.requested()) {
    if (gdi_mode) {
      bool moved = follow_input_desktop(desktop);
      if (!source || moved) {
        auto opened = open_gdi(rect, options);
        if (!opened) {
          TVX_WARN(kDxgi, "GDI: {}", opened.error().to_string());
          source.reset();
          stop.wait_for(500ms);
          continue;
        }
        source = std::move(*opened);
        TVX_INFO(kDxgi, "capturing through GDI desktop={}", desktop.name().value_or("?"));
      }
      if (source->take_layout_change()) {
        if (auto now = moved_rect(monitor.id, *source, options)) {
          TVX_DEBUG(kDxgi, "GDI: the monitor is now {}x{} at ({}, {})", now->width, now->height, now->left, now->top);
          rect = *now;
          source.reset();
          continue;
        }
      }
      auto pass = Clock::now();
      auto read = source->refresh();
      if (read) pointer.update(*source);
      auto frame = read ? picture_frame(*source, pointer, frames, scaler) : Result<CapturedFrame>(read.error());
      if (frame) {
        frames.publish(std::move(*frame));
      } else {
        TVX_DEBUG(kDxgi, "GDI: {}", frame.error().to_string());
        source.reset();
      }
      sleep_rest(stop, pass, 66ms);
      continue;
    }
    if (!source) {
      auto opened = open_duplication(monitor.id, options);
      if (!opened) {
        if (++failures >= 10) {
          TVX_WARN(kDxgi, "desktop duplication refused ({}): capturing through GDI", opened.error().to_string());
          gdi_mode = true;
        } else {
          stop.wait_for(200ms);
          follow_input_desktop(desktop);
        }
        continue;
      }
      TVX_INFO(kDxgi, "desktop duplication open again desktop={}", desktop.name().value_or("?"));
      source = std::move(*opened);
      have_picture = false;
      failures = 0;
    }
    auto changed = source->wait_for_change(100ms);
    std::optional<Error> loss;
    if (!changed) {
      loss = changed.error();
    } else if (source->take_layout_change() && moved_rect(monitor.id, *source, options)) {
      // As a mode change ends a duplication: it is opened again at the
      // monitor's new place and size.
      loss = Error("the monitor changed its size or place");
    } else {
      bool pointer_changed = pointer.update(*source);
      if (*changed) {
        auto read = source->refresh();
        have_picture = read.ok();
        if (!read) loss = read.error();
      }
      if (!loss && (*changed || pointer_changed) && have_picture) {
        auto frame = picture_frame(*source, pointer, frames, scaler);
        if (frame) {
          frames.publish(std::move(*frame));
          sleep_rest(stop, last_publish, 33ms);
          last_publish = Clock::now();
        } else if (!odd_frame(frame.error())) {
          loss = frame.error();
        }
      }
    }
    if (loss) {
      TVX_DEBUG(kDxgi, "desktop duplication lost: {}", loss->to_string());
      source.reset();
      have_picture = false;
      follow_input_desktop(desktop);
    }
  }
}

void run_dxgi_capture_thread(std::promise<Result<std::string>> startup, std::shared_ptr<StopSignal> stop,
                             std::shared_ptr<FrameSlot> frames, MonitorInfo monitor, X11CaptureOptions options) {
  name_thread("capture-dxgi");
  DesktopHandle desktop;
  follow_input_desktop(desktop);
  nudge_display_awake();
  auto start = Clock::now();
  std::optional<os::ScreenGrabber> source;
  std::string label;
  while (!source) {
    auto dup = open_duplication(monitor.id, options);
    if (dup) {
      source = std::move(*dup);
      label = "desktop duplication";
      break;
    }
    if (Clock::now() - start < options.shm_retry_limit) {
      TVX_DEBUG(kDxgi, "desktop duplication: {}; trying again", dup.error().to_string());
      if (stop->wait_for(200ms)) {
        startup.set_value(Error("the capture was stopped while starting"));
        return;
      }
      follow_input_desktop(desktop);
      continue;
    }
    auto gdi = open_gdi({monitor.left, monitor.top, monitor.width, monitor.height}, options);
    if (!gdi) {
      startup.set_value(dup.error().context(fmt::format("and GDI: {}", gdi.error().to_string())));
      return;
    }
    TVX_WARN(kDxgi, "desktop duplication refused ({}): capturing through GDI", dup.error().to_string());
    source = std::move(*gdi);
    label = "GDI";
  }
  bool gdi_mode = label == "GDI";
  startup.set_value(label);
  dxgi_capture_loop(std::move(source), gdi_mode, desktop, monitor, *frames, *stop, options);
}

// What the watcher of "capture-windows" shares with it: the rectangle to
// watch, whether something was drawn since the last frame and whether the
// screen's layout changed.
struct WatchedMonitor {
  std::mutex mutex;
  os::ScreenRect rect;
  bool picture = true;  // the first frame is always grabbed
  bool layout = false;
  std::atomic<bool> watching{true};

  os::ScreenRect current_rect() {
    std::lock_guard lock(mutex);
    return rect;
  }
  void follow(const os::ScreenRect& now) {
    std::lock_guard lock(mutex);
    rect = now;
    picture = true;
  }
  void drawn() {
    std::lock_guard lock(mutex);
    picture = true;
  }
  bool take_picture() {
    std::lock_guard lock(mutex);
    return std::exchange(picture, false);
  }
  void relaid() {
    std::lock_guard lock(mutex);
    layout = true;
  }
  bool take_layout() {
    std::lock_guard lock(mutex);
    return std::exchange(layout, false);
  }
};

// The watcher's clock: the pointer's position is looked at this often, so
// that a pointer that only moves still makes frames at the capture rate.
constexpr auto kPointerTick = 15ms;
// Frames come at most this often on average under continuous drawing (about
// 30 a second).
constexpr auto kFrameInterval = 33ms;

// "capture-windows": the frame signals (false: something changed, true: stop)
// come from a watcher thread that follows drawing and the pointer on its own
// connection. A still screen with a still pointer publishes nothing.
void run_windows_capture_thread(std::promise<Result<void>> startup, base::BoundedSender<bool> signal_sender,
                                base::Receiver<bool> signals, std::shared_ptr<FrameSlot> frames,
                                MonitorInfo monitor, X11CaptureOptions options) {
  name_thread("capture-windows");
  nudge_display_awake();
  const os::ScreenRect rect{monitor.left, monitor.top, monitor.width, monitor.height};
  auto grabber = os::ScreenGrabber::open(rect, {options.display, options.allow_shared_memory});
  auto screen_watcher = grabber ? os::ScreenWatcher::open(rect, options.display)
                                : Result<os::ScreenWatcher>(Error("unused"));
  if (!grabber || !screen_watcher) {
    startup.set_value(!grabber ? grabber.error() : screen_watcher.error());
    return;
  }
  auto watched = std::make_shared<WatchedMonitor>();
  watched->rect = rect;
  std::thread watcher([w = std::move(*screen_watcher), tx = std::move(signal_sender), watched]() mutable {
    name_thread("capture-frames");
    while (watched->watching.load()) {
      auto target = watched->current_rect();
      if (!same_rect(target, w.rect())) w.retarget(target);
      auto change = w.wait(kPointerTick);
      if (!change) break;
      if (change->picture) watched->drawn();
      if (change->layout) watched->relaid();
      if (change->picture || change->pointer || change->layout) {
        tx.try_send(false);  // a full channel: a signal is already waiting
      }
    }
  });
  TVX_INFO(kWin, "screen capture started id={} width={} height={}", monitor.id, monitor.width, monitor.height);
  startup.set_value(Result<void>{});

  FrameScaler scaler;
  PointerState pointer;
  bool have_picture = false;  // the grabber holds a picture of the monitor
  std::uint64_t failures = 0;
  // The monitor moved or changed its size: the grabber, with its shared
  // image, is made anew at the new rectangle and the watcher follows it; the
  // next frame comes at the new size. False when the rectangle is the same.
  auto follow_monitor = [&]() {
    auto now_rect = moved_rect(monitor.id, *grabber, options);
    if (!now_rect) return false;
    auto reopened = os::ScreenGrabber::open(*now_rect, {options.display, options.allow_shared_memory});
    if (!reopened) {
      TVX_DEBUG(kWin, "the monitor is now {}x{}: {}", now_rect->width, now_rect->height, reopened.error().to_string());
      return false;
    }
    grabber = std::move(reopened);
    watched->follow(*now_rect);
    have_picture = false;
    TVX_DEBUG(kWin, "the monitor is now {}x{} at ({}, {})", now_rect->width, now_rect->height, now_rect->left,
              now_rect->top);
    return true;
  };
  CapturePacing pacing(kFrameInterval);
  bool pending = true;  // the first frame goes out without a signal
  Clock::time_point signalled_at{};  // the first change since the last grab; none: the clock's zero
  for (;;) {
    if (!pending) {
      auto signal = signals.recv_blocking(1s);
      if (signal && *signal) break;
      if (signal && signalled_at == Clock::time_point{}) signalled_at = Clock::now();
      // A frame that failed is tried again once a second.
      pending = signal.has_value() || failures > 0;
    }
    if (watched->take_layout() && follow_monitor()) pending = true;
    if (!pending) continue;  // a quiet second: nothing changed, nothing to publish
    // Under continuous change, frames keep to the frame interval; the
    // signals of the wait merge into this frame.
    bool stopped = false;
    for (auto wait = pacing.wait(Clock::now()); wait > 0ns && !stopped; wait = pacing.wait(Clock::now())) {
      auto early = signals.recv_blocking(wait);
      stopped = early && *early;
    }
    if (stopped) break;
    pending = false;
    const auto taken_at = Clock::now();
    pointer.update(*grabber);
    Result<void> read;
    if (watched->take_picture() || !have_picture) {
      read = grabber->refresh();
      have_picture = read.ok();
    }
    auto frame = read ? picture_frame(*grabber, pointer, *frames, scaler) : Result<CapturedFrame>(read.error());
    if (!frame) {
      if (odd_frame(frame.error())) continue;
      have_picture = false;
      watched->drawn();  // grabbed again on the next signal
      // A grab that raced the screen's change, before its events came:
      // taken again at once at the new size, and not a failure.
      if (follow_monitor()) {
        pending = true;
        continue;
      }
      ++failures;
      if (failures == 1 || failures % 100 == 0) {
        TVX_WARN(kWin, "capture frame: {} failures={}", frame.error().to_string(), failures);
      }
      continue;
    }
    failures = 0;
    pacing.taken(taken_at);
    frames->publish(std::move(*frame));
    TVX_TRACE("tolvexan_host::frames", "frame {} grabbed at {} us signalled at {} us published at {} us",
              frames->last_sequence(), stamp_us(taken_at),
              stamp_us(signalled_at == Clock::time_point{} ? taken_at : signalled_at),
              stamp_us(Clock::now()));
    signalled_at = {};
  }
  watched->watching.store(false);
  watcher.join();
}

}  // namespace

void StopSignal::request() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool StopSignal::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [&] { return stop_; });
}

CaptureGuard& CaptureGuard::operator=(CaptureGuard&& o) noexcept {
  if (this != &o) {
    release();
    release_ = std::move(o.release_);
    o.release_ = nullptr;
  }
  return *this;
}

void CaptureGuard::release() {
  if (auto r = std::exchange(release_, nullptr)) r();
}

std::vector<RawMonitor> X11MonitorEnumerator::raw_monitors() {
  auto listed = os::list_screen_monitors(display_);
  if (!listed) {
    TVX_DEBUG("tolvexan_host::capture", "monitors: {}", listed.error().to_string());
    return {};
  }
  bool any_primary = false;
  for (auto& m : *listed) any_primary = any_primary || m.primary;
  std::vector<RawMonitor> out;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto& m = (*listed)[i];
    out.push_back({m.id, m.left, m.top, m.right, m.bottom, m.primary || (!any_primary && i == 0)});
  }
  return out;
}

namespace {

// The monitor with its rectangle as the display has it now.
Result<MonitorInfo> located_monitor(const MonitorInfo& monitor, const X11CaptureOptions& options) {
  TVX_TRY(auto rect, monitor_rect(monitor.id, options.display));
  MonitorInfo found = monitor;
  found.left = rect.left;
  found.top = rect.top;
  found.width = rect.width;
  found.height = rect.height;
  return found;
}

}  // namespace

Result<std::pair<CaptureGuard, std::string>> spawn_dxgi_capture(const MonitorInfo& monitor,
                                                                 std::shared_ptr<FrameSlot> frames,
                                                                 const X11CaptureOptions& options) {
  TVX_TRY(MonitorInfo found, located_monitor(monitor, options));
  auto stop = std::make_shared<StopSignal>();
  std::promise<Result<std::string>> promise;
  auto result = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(run_dxgi_capture_thread, std::move(promise), stop, std::move(frames), found, options);
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  if (result.wait_for(options.start_limit) != std::future_status::ready) {
    stop->request();
    thread.detach();  // it ends on its own once its open returns
    return Error(fmt::format("the capture didn't start within {} s", options.start_limit.count() / 1000.0));
  }
  Result<std::string> label = Error("capture thread died");
  try {
    label = result.get();
  } catch (const std::future_error&) {
  }
  if (!label) {
    thread.join();
    return std::move(label).error();
  }
  TVX_INFO(kDxgi, "screen capture started ({}) id={} width={} height={}", *label, found.id, found.width,
           found.height);
  auto shared = std::make_shared<std::thread>(std::move(thread));
  CaptureGuard guard([stop, shared] {
    stop->request();
    if (shared->joinable()) shared->join();
  });
  return std::make_pair(std::move(guard), *label);
}

Result<CaptureGuard> spawn_windows_capture(const MonitorInfo& monitor, std::shared_ptr<FrameSlot> frames,
                                           const X11CaptureOptions& options) {
  TVX_TRY(MonitorInfo found, located_monitor(monitor, options));
  auto [tx, rx] = base::bounded_channel<bool>(1);
  std::promise<Result<void>> promise;
  auto result = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(run_windows_capture_thread, std::move(promise), tx, std::move(rx), std::move(frames), found,
                         options);
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  // A start that never reports must not hang the caller: past the limit the
  // thread is told to stop and left to end by itself.
  if (result.wait_for(options.start_limit) != std::future_status::ready) {
    tx.try_send(true);
    thread.detach();
    return Error(fmt::format("the capture didn't start within {} s", options.start_limit.count() / 1000.0));
  }
  Result<void> started = Error("capture thread died");
  try {
    started = result.get();
  } catch (const std::future_error&) {
  }
  if (!started) {
    thread.join();
    return std::move(started).error();
  }
  auto shared = std::make_shared<std::thread>(std::move(thread));
  return CaptureGuard([tx = std::move(tx), shared]() mutable {
    tx.send_blocking(true);  // waits for room while a frame signal is pending
    { auto dropped = std::move(tx); }
    if (shared->joinable()) shared->join();
  });
}

}  // namespace tolvexan::host
