// The "input" thread: applies the helper's pointer, wheel, key and text input
// on this computer, remembering what it holds down so that everything can be
// released on request and when the thread ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "host/capture/monitor.hpp"
#include "session/thread_channel.hpp"
#include "tolvexan/os/input_desktop.hpp"

namespace tolvexan::host {

enum class MouseButton { left, middle, right, back, forward };

// The captured monitor in virtual-desktop pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;

  static MonitorRect of(const MonitorInfo& monitor) {
    return MonitorRect{monitor.left, monitor.top, monitor.width, monitor.height};
  }
};

namespace input {
struct PointerMove {
  double x = 0;
  double y = 0;
};
struct PointerButton {
  MouseButton button = MouseButton::left;
  bool down = false;
  double x = 0;
  double y = 0;
};
struct Wheel {
  double dx = 0;
  double dy = 0;
};
struct Key {
  std::string code;
  bool down = false;
};
struct Text {
  std::string text;
};
struct ReleaseAll {};
}  // namespace input

// One item of the input channel: one of the viewer's six input messages, or
// the rectangle of the monitor being shared.
using InputEvent = std::variant<input::PointerMove, input::PointerButton, input::Wheel, input::Key, input::Text,
                                input::ReleaseAll, MonitorRect>;

using InputSender = session::ThreadSender<InputEvent>;

// Selects the recording backend and lets a test watch it: one line per
// operation that the real backend would apply. Only the newest kKeptLines
// lines are kept (a view-only share records for as long as it lasts); the
// older ones are counted.
class RecorderHandles {
 public:
  static constexpr std::size_t kKeptLines = 1000;

  RecorderHandles();

  std::vector<std::string> log() const;     // the kept lines, oldest first
  std::uint64_t dropped() const;            // lines recorded before them
  std::optional<MonitorRect> monitor() const;

  void append(std::string line) const;
  void set_monitor(const MonitorRect& rect) const;

 private:
  struct Log {
    mutable std::mutex mutex;
    std::deque<std::string> lines;
    std::uint64_t dropped = 0;
  };
  struct Monitor {
    mutable std::mutex mutex;
    std::optional<MonitorRect> rect;
  };
  std::shared_ptr<Log> log_;
  std::shared_ptr<Monitor> monitor_;
};

// A fresh pair when TOLVEXAN_INPUT is exactly "none" or "record".
std::optional<RecorderHandles> test_input_backend_from_env();

// The state that both backends keep, and the operations the item rules call.
class InputBackend {
 public:
  virtual ~InputBackend() = default;

  virtual void set_monitor(const MonitorRect& rect) = 0;
  virtual void move_pointer(double x, double y) = 0;
  virtual void button(MouseButton button, bool down) = 0;
  virtual void wheel(double dx, double dy) = 0;
  virtual void key(std::string_view code, bool down) = 0;
  virtual void text(std::string_view text) = 0;
  // Releases every held key (modifiers last) and then every pressed button.
  void release_all();

  // Buttons in press order, without repeats.
  std::vector<MouseButton> pressed;
  // Key code names, in ascending byte order.
  std::set<std::string> held;
};

// Applies one item with the rules of the input thread: clamping, the held and
// pressed sets, the text filter.
void apply_input_event(InputBackend& backend, InputEvent event);

// The text that the text rule keeps: no control characters but tab and line
// feed, at most 1000 characters.
std::string filter_input_text(std::string_view text);

// The pixel that a normalised position (0 to 1) names on the monitor.
std::pair<std::int32_t, std::int32_t> monitor_point(const MonitorRect& monitor, double x, double y);

std::string_view mouse_button_name(MouseButton button);  // "Left" ...

class RecorderInput final : public InputBackend {
 public:
  explicit RecorderInput(RecorderHandles handles) : handles_(std::move(handles)) {}
  ~RecorderInput() override;

  void set_monitor(const MonitorRect& rect) override;
  void move_pointer(double x, double y) override;
  void button(MouseButton button, bool down) override;
  void wheel(double dx, double dy) override;
  void key(std::string_view code, bool down) override;
  void text(std::string_view text) override;

 private:
  void record(std::string line);
  RecorderHandles handles_;
};

struct SystemInputOptions {
  std::string display;  // the X display; empty: DISPLAY
  std::shared_ptr<os::InputDesktops> desktops;  // empty: the system's
};

// Starts the "input" thread: with handles it records, without it injects on
// the local display. Blocks until the thread has reported its start.
Result<InputSender> spawn_input_thread(std::optional<RecorderHandles> handles, SystemInputOptions options = {});

// The real backend, exposed for tests that drive it without the thread.
Result<std::unique_ptr<InputBackend>> make_system_input(const SystemInputOptions& options);

}  // namespace tolvexan::host
