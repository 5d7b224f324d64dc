// The host's capture controller: keeps the display awake while it runs, waits
// for a monitor (switching the virtual monitor on when allowed and none comes),
// starts the capture source for it, and switches to another monitor on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/watch.hpp"
#include "host/capture/monitor.hpp"
#include "host/capture/slot.hpp"
#include "host/capture/x11_capture.hpp"
#include "host/virtual_monitor.hpp"

namespace tolvexan::host {

struct CaptureSource {
  enum Kind { Screen, Synthetic };
  Kind kind = Screen;
  std::uint32_t width = 0;  // Synthetic only
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  static CaptureSource screen() { return {}; }
  static CaptureSource synthetic(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    return {Synthetic, w, h, fps};
  }
};

// The error kind of "no monitor connected: plug one in, or use an HDMI dummy plug".
inline constexpr const char* kCaptureErrorNoMonitor = "no_monitor";
Error no_monitor_error();

// Synthetic 1280 x 720 at 30 fps when TOLVEXAN_CAPTURE is exactly "synthetic".
std::optional<CaptureSource> synthetic_capture_from_env();

// Waits for the computer's monitors to change: added, taken away, moved or
// resized (on X11, the server's screen-change events).
class LayoutWatch {
 public:
  virtual ~LayoutWatch() = default;
  // Blocks until the monitors may have changed (true), or until `stop` was
  // called or the watch failed (false).
  virtual bool wait() = 0;
  // From any thread: ends the wait in progress and every later one.
  virtual void stop() = 0;
};

// What the controller uses of the computer; tests give it a scripted one
// whose clock moves only when it sleeps.
class CapturePlatform {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~CapturePlatform() = default;
  virtual std::vector<MonitorInfo> list_capture_monitors(const CaptureSource& source) = 0;
  // Some output is attached to the desktop (true when that can't be told).
  virtual bool outputs_attached() = 0;
  virtual VirtualMonitorState virtual_monitor_state() = 0;
  virtual Result<void> turn_virtual_monitor_on() = 0;
  virtual void give_virtual_monitor_back() = 0;
  // Starts the capture thread for one monitor and waits until it started.
  virtual Result<CaptureGuard> spawn_capture_source(const CaptureSource& source, const MonitorInfo& monitor,
                                                    std::shared_ptr<FrameSlot> frames) = 0;
  // Starts the thread "awake"; its channel's sending end, or nothing when the
  // thread could not be created.
  virtual std::optional<base::UnboundedSender<base::Unit>> start_keep_awake() = 0;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(Clock::duration d) = 0;
  // Follows the monitors of the source while a capture runs; nothing when
  // they cannot change (the test pattern) or cannot be followed.
  virtual std::unique_ptr<LayoutWatch> watch_layout(const CaptureSource&) { return nullptr; }
};

// The real computer: X11 monitors, the emulated virtual monitor, the X11
// capture threads (TOLVEXAN_CAPTURE=dxgi or the system account: "capture-dxgi",
// else "capture-windows") and the synthetic pattern.
std::shared_ptr<CapturePlatform> system_capture_platform(X11CaptureOptions options = {});

class ScreenCapture {
 public:
  explicit ScreenCapture(CaptureSource source,
                         std::shared_ptr<CapturePlatform> platform = system_capture_platform());
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Blocks up to about 8 s (15 s after switching the virtual monitor on); run
  // it on a blocking worker. Does nothing when a capture runs.
  Result<void> start();
  Result<MonitorInfo> select_display(std::uint32_t id);
  std::optional<MonitorInfo> current_monitor() const;
  std::vector<MonitorInfo> monitors() const;
  bool is_running() const;

  const std::shared_ptr<FrameSlot>& frames() const { return frames_; }
  void set_allow_virtual_monitor(bool allow) { allow_virtual_monitor_ = allow; }

  // Changes each time the monitor list or the captured monitor's rectangle
  // changed while the capture runs (monitors added, taken away, moved or
  // resized); `monitors` and `current_monitor` tell the new state.
  base::WatchReceiver<std::uint64_t> layout_changes() const { return layout_.subscribe(); }

 private:
  // One hold on the virtual monitor, given back when released.
  class VirtualMonitorHold {
   public:
    explicit VirtualMonitorHold(std::shared_ptr<CapturePlatform> p) : platform_(std::move(p)) {}
    VirtualMonitorHold(VirtualMonitorHold&&) = default;
    VirtualMonitorHold& operator=(VirtualMonitorHold&&) = default;
    ~VirtualMonitorHold() {
      if (platform_) platform_->give_virtual_monitor_back();
    }

   private:
    std::shared_ptr<CapturePlatform> platform_;
  };

  struct RunningCapture {
    std::vector<MonitorInfo> monitors;
    MonitorInfo monitor;
    CaptureGuard guard;
    std::optional<base::UnboundedSender<base::Unit>> keep_awake;
    std::optional<VirtualMonitorHold> virtual_monitor;
  };
  static void drop_running_capture(std::optional<RunningCapture>& state);
  // The "displays" thread: follows the monitors while the capture runs.
  void start_following(std::unique_ptr<LayoutWatch> watch);
  void stop_following();
  // Takes a new listing of the monitors into the running state.
  void follow_monitors(std::vector<MonitorInfo> list);

  CaptureSource source_;
  std::shared_ptr<CapturePlatform> platform_;
  std::shared_ptr<FrameSlot> frames_ = std::make_shared<FrameSlot>();
  mutable std::mutex lock_;  // "capture"
  std::optional<RunningCapture> state_;
  bool allow_virtual_monitor_ = false;
  base::WatchSender<std::uint64_t> layout_ = base::watch<std::uint64_t>(0).first;
  std::uint64_t layout_generation_ = 0;  // under lock_

  std::mutex follower_lock_;  // "displays"
  std::unique_ptr<LayoutWatch> follower_watch_;
  std::thread follower_;
};

}  // namespace tolvexan::host
