/*
 * Applies input items one by one on a dedicated thread. spawn_input_thread starts the thread,
 * waits for its single start report and hands back the sending end of the item channel. Each item
 * then passes through Applier, which limits its values, keeps the backend's held and pressed
 * records in step and calls the backend's operations. The backend belongs to that thread alone,
 * while a recorder's lines and monitor sit behind mutexes because copies of its handles can be
 * read from elsewhere.
 */
#include "host/input.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "host/display_threads.hpp"
#include "host/keys.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kInputLog = "tolvexan_host::input";
constexpr std::size_t kMaxTextChars = 1000;
constexpr double kWheelLimit = 5000;

// NaN needs its own test because std::clamp would hand it back unchanged. Infinities end at 0 or
// 1.
double clamp_position(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// Unlike a position, an infinite wheel step counts as no movement instead of the limit; a finite
// 9000 becomes 5000.
double clamp_wheel(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kWheelLimit, kWheelLimit);
}

// Converting a double outside the target's range to an integer is undefined behaviour, so NaN and
// both limits are dealt with before the cast.
std::int32_t round_saturating(double v) {
  double r = std::round(v);  // half away from zero
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The sum is made in 64 bits, where two 32-bit values can't overflow, and then limited: 2147483000
// + 1000 gives 2147483647.
std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct Applier {
  InputBackend& backend;

  void operator()(const MonitorRect& rect) { backend.set_monitor(rect); }
  void operator()(const input::PointerMove& m) { backend.move_pointer(clamp_position(m.x), clamp_position(m.y)); }
  // The pointer moves first so that the click lands at the position it came with. A repeated press
  // reaches the backend again but is remembered once; a release of a button that isn't pressed
  // only moves the pointer.
  void operator()(const input::PointerButton& b) {
    backend.move_pointer(clamp_position(b.x), clamp_position(b.y));
    auto& pressed = backend.pressed;
    auto at = std::find(pressed.begin(), pressed.end(), b.button);
    if (b.down) {
      if (at == pressed.end()) pressed.push_back(b.button);
      backend.button(b.button, true);
    } else if (at != pressed.end()) {
      pressed.erase(at);
      backend.button(b.button, false);
    }
  }
  void operator()(const input::Wheel& w) { backend.wheel(clamp_wheel(w.dx), clamp_wheel(w.dy)); }
  void operator()(const input::Key& k) {
    // Unknown codes stop here, before they can enter held, so release_all meets only codes from
    // the key table.
    if (key_by_code(k.code) == nullptr) return;
    if (k.down) {
      backend.held.insert(k.code);
      // A repeated key down is passed on each time, while the set keeps a single entry, so one key
      // up ends it.
      backend.key(k.code, true);
    } else if (backend.held.erase(k.code) != 0) {
      backend.key(k.code, false);
    }
  }
  void operator()(const input::Text& t) {
    std::string filtered = filter_input_text(t.text);
    if (!filtered.empty()) backend.text(filtered);
  }
  void operator()(const input::ReleaseAll&) { backend.release_all(); }
};

}  // namespace

// Copies of the handles share both objects, which is how a test's copy sees what the input
// thread's copy records.
RecorderHandles::RecorderHandles() : log_(std::make_shared<Log>()), monitor_(std::make_shared<Monitor>()) {}

std::vector<std::string> RecorderHandles::log() const {
  std::lock_guard lock(log_->mutex);
  return {log_->lines.begin(), log_->lines.end()};
}

std::uint64_t RecorderHandles::dropped() const {
  std::lock_guard lock(log_->mutex);
  return log_->dropped;
}

std::optional<MonitorRect> RecorderHandles::monitor() const {
  std::lock_guard lock(monitor_->mutex);
  return monitor_->rect;
}

void RecorderHandles::append(std::string line) const {
  std::lock_guard lock(log_->mutex);
  // Making room before the push keeps the size at kKeptLines at most: the 1001st line pushes out
  // the first and dropped becomes 1.
  if (log_->lines.size() == kKeptLines) {
    log_->lines.pop_front();
    ++log_->dropped;
  }
  log_->lines.push_back(std::move(line));
}

void RecorderHandles::set_monitor(const MonitorRect& rect) const {
  std::lock_guard lock(monitor_->mutex);
  monitor_->rect = rect;
}

std::optional<RecorderHandles> test_input_backend_from_env() {
  const char* value = std::getenv("TOLVEXAN_INPUT");
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (v == "none" || v == "record") return RecorderHandles();
  return std::nullopt;
}

// Both records are emptied before the first release, so a second call finds nothing to do.
// Ordinary keys go up while the modifiers are still down. It calls virtual functions, so a backend
// has to run it from its own destructor; in the base destructor the derived part would be gone.
void InputBackend::release_all() {
  std::set<std::string> keys = std::exchange(held, {});
  std::vector<MouseButton> buttons = std::exchange(pressed, {});
  for (const std::string& code : keys) {
    if (!is_modifier_code(code)) key(code, false);
  }
  for (const std::string& code : keys) {
    if (is_modifier_code(code)) key(code, false);
  }
  for (MouseButton b : buttons) button(b, false);
}

void apply_input_event(InputBackend& backend, InputEvent event) { std::visit(Applier{backend}, event); }

std::string filter_input_text(std::string_view text) {
  std::string out;
  // A UTF-8 character takes at most four bytes, so the reserve covers the longest result without
  // trusting the input's size.
  out.reserve(std::min(text.size(), kMaxTextChars * 4));
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < kMaxTextChars) {
    char32_t c = base::utf8::next(text, pos);
    // Skipped characters don't count towards the limit. A carriage return is among them, so
    // "a\r\nb" becomes "a\nb".
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    base::utf8::append(out, c);
    ++kept;
  }
  return out;
}

std::pair<std::int32_t, std::int32_t> monitor_point(const MonitorRect& monitor, double x, double y) {
  // The span is one less than the size so that 1.0 names the last pixel, not the one after it:
  // with left -1920 and width 1920, x = 1 gives -1 and x = 0.5 gives -960 (959.5 rounds to 960). A
  // width of 0 is caught first, since the unsigned subtraction would wrap.
  double span_x = monitor.width == 0 ? 0.0 : static_cast<double>(monitor.width - 1);
  double span_y = monitor.height == 0 ? 0.0 : static_cast<double>(monitor.height - 1);
  return {add_saturating(monitor.left, round_saturating(x * span_x)),
          add_saturating(monitor.top, round_saturating(y * span_y))};
}

std::string_view mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left: return "Left";
    case MouseButton::middle: return "Middle";
    case MouseButton::right: return "Right";
    case MouseButton::back: return "Back";
    case MouseButton::forward: return "Forward";
  }
  return "Left";
}

// Runs while handles_ still exists, so the final releases are recorded too.
RecorderInput::~RecorderInput() { release_all(); }

void RecorderInput::record(std::string line) {
  // At the standard level: what a person trying the recorder looks for.
  TVX_INFO(kInputLog, "input: {}", line);
  handles_.append(std::move(line));
}

void RecorderInput::set_monitor(const MonitorRect& rect) { handles_.set_monitor(rect); }

void RecorderInput::move_pointer(double x, double y) {
  // Until a monitor rectangle has arrived, only the normalised position can be written.
  if (auto monitor = handles_.monitor()) {
    auto [px, py] = monitor_point(*monitor, x, y);
    record(fmt::format("move {:.3f} {:.3f} @ {},{}", x, y, px, py));
  } else {
    record(fmt::format("move {:.3f} {:.3f}", x, y));
  }
}

void RecorderInput::button(MouseButton button, bool down) {
  record(fmt::format("button {} {}", mouse_button_name(button), down ? "down" : "up"));
}

void RecorderInput::wheel(double dx, double dy) { record(fmt::format("wheel {} {}", dx, dy)); }

void RecorderInput::key(std::string_view code, bool down) {
  record(fmt::format("key {} {}", code, down ? "down" : "up"));
}

void RecorderInput::text(std::string_view text) { record(fmt::format("text {}", text)); }

namespace {

void run_input_thread(session::ThreadReceiver<InputEvent> items, session::ThreadSender<Result<void>> started,
                      std::optional<RecorderHandles> handles, SystemInputOptions options) {
  std::unique_ptr<InputBackend> backend;
  if (handles) {
    backend = std::make_unique<RecorderInput>(std::move(*handles));
  } else {
    auto made = make_system_input(options);
    if (!made.ok()) {
      // The error goes back through the start channel and the thread ends without taking an item.
      started.send(std::move(made).error());
      return;
    }
    backend = std::move(made).value();
  }
  // Sent only once the backend exists, so a successful start means that items can be applied.
  started.send(Result<void>{});
  { auto drop = std::move(started); }
  while (auto item = items.recv()) apply_input_event(*backend, std::move(*item));
  backend.reset();  // releases everything still held
}

}  // namespace

Result<InputSender> spawn_input_thread(std::optional<RecorderHandles> handles, SystemInputOptions options) {
  auto channel = session::thread_channel<InputEvent>();
  auto start_channel = session::thread_channel<Result<void>>();
  try {
    // The captures are moved in, and the lambda is mutable so that they can be moved out again
    // into run_input_thread.
    DisplayThreads::instance().start("input", [items = std::move(channel.second), started = std::move(start_channel.first),
                                               handles = std::move(handles), options = std::move(options)]() mutable {
      run_input_thread(std::move(items), std::move(started), std::move(handles), std::move(options));
    });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("could not start the input thread");
  }
  // Waits for the report. Nothing received means that the thread ended without sending one, which
  // is kept apart from a reported failure.
  std::optional<Result<void>> report = start_channel.second.recv();
  if (!report) return Error("input thread died");
  if (!report->ok()) return std::move(*report).error();
  return std::move(channel.first);
}

}  // namespace tolvexan::host
