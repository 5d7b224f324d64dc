// The screen capture threads on X11. "capture-dxgi" reads the monitor through
// MIT-SHM, waking on XDamage reports, and falls back to XGetImage when shared
// memory can't be had; "capture-windows" is the event-driven source whose
// frame signals come from a watcher of drawing and of the pointer, so that a
// pointer that only moves makes frames too. Both draw the pointer from XFixes,
// cap the width at 1920 and publish into the FrameSlot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/capture/monitor.hpp"
#include "host/capture/slot.hpp"

namespace tolvexan::host {

// A stop request that a thread can poll or sleep on.
class StopSignal {
 public:
  void request();
  bool requested() const;
  // Sleeps up to `d`; true when a stop was requested (at once or meanwhile).
  bool wait_for(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
};

// An owned handle whose release stops its capture thread and joins it. The
// default one is the placeholder that owns nothing.
class CaptureGuard {
 public:
  CaptureGuard() = default;
  explicit CaptureGuard(std::function<void()> release) : release_(std::move(release)) {}
  CaptureGuard(CaptureGuard&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  CaptureGuard& operator=(CaptureGuard&& o) noexcept;
  ~CaptureGuard() { release(); }
  void release();
  bool is_placeholder() const { return !release_; }

 private:
  std::function<void()> release_;
};

// The X11 monitors as the capture lists them. When the server marks no monitor
// primary, its first monitor counts as the primary one.
class X11MonitorEnumerator final : public MonitorEnumerator {
 public:
  explicit X11MonitorEnumerator(std::string display = {}) : display_(std::move(display)) {}
  std::vector<RawMonitor> raw_monitors() override;

 private:
  std::string display_;
};

struct X11CaptureOptions {
  std::string display;  // empty: $DISPLAY
  // How long "capture-dxgi" retries shared memory before XGetImage.
  std::chrono::milliseconds shm_retry_limit{5000};
  // How long a start waits for the thread's start-up report.
  std::chrono::milliseconds start_limit{10000};
  bool allow_shared_memory = true;
};

// Starts "capture-dxgi" for the monitor and waits for its start-up report:
// the backend label ("desktop duplication" for MIT-SHM, "GDI" for XGetImage)
// comes back with the guard.
Result<std::pair<CaptureGuard, std::string>> spawn_dxgi_capture(const MonitorInfo& monitor,
                                                                 std::shared_ptr<FrameSlot> frames,
                                                                 const X11CaptureOptions& options);

// Starts "capture-windows" for the monitor, its start bounded by start_limit.
Result<CaptureGuard> spawn_windows_capture(const MonitorInfo& monitor, std::shared_ptr<FrameSlot> frames,
                                           const X11CaptureOptions& options);

}  // namespace tolvexan::host
