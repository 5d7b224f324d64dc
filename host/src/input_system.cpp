// The real input backend: injects on the local X display through os/.
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "host/desktop.hpp"
#include "host/input.hpp"
#include "host/keys.hpp"
#include "tolvexan/os/input_injector.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kInputSystemLog = "tolvexan_host::input::system";
// 40 units of wheel travel make one notch. A single event of 100 gives 2 notches and leaves 20 for
// the next event.
constexpr double kWheelUnitsPerNotch = 40;

std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

os::PointerButton to_os(MouseButton button) {
  switch (button) {
    case MouseButton::left: return os::PointerButton::left;
    case MouseButton::middle: return os::PointerButton::middle;
    case MouseButton::right: return os::PointerButton::right;
    case MouseButton::back: return os::PointerButton::back;
    case MouseButton::forward: return os::PointerButton::forward;
  }
  // Reached only by a value outside the enumerators listed above, which then counts as the left
  // button.
  return os::PointerButton::left;
}

class SystemInput final : public InputBackend {
 public:
  SystemInput(os::InputInjector injector, MonitorRect monitor, std::shared_ptr<os::InputDesktops> desktops)
      : injector_(std::move(injector)), desktop_(std::move(desktops)), monitor_(monitor) {}
  // By the time a base destructor ran, injector_ would already be destroyed and virtual calls
  // would no longer reach this class, so the call belongs here.
  ~SystemInput() override { release_all(); }

  void set_monitor(const MonitorRect& rect) override { monitor_ = rect; }

  void move_pointer(double x, double y) override {
    if (!in_reach()) return;
    // The position is taken relative to monitor_, so a set_monitor call changes where the next
    // move lands but moves nothing itself.
    auto [px, py] = monitor_point(monitor_, x, y);
    if (auto r = injector_.move_pointer(px, py); !r.ok()) TVX_DEBUG(kInputSystemLog, "move_mouse: {}", r.error().to_string());
  }

  void button(MouseButton button, bool down) override {
    if (!in_reach()) return;
    if (auto r = injector_.button(to_os(button), down); !r.ok()) {
      TVX_DEBUG(kInputSystemLog, "button: {}", r.error().to_string());
    }
  }

  void wheel(double dx, double dy) override {
    if (!in_reach()) return;  // the amount is lost, not kept for later
    // Small steps add up across calls. Three events of 30 give sums of 30, 60 and 50: no notch,
    // then one with 20 left, then one with 10 left.
    wheel_rest_x_ += dx;
    wheel_rest_y_ += dy;
    // Truncating toward zero treats both directions alike: -50 gives -1 notch and a rest of -10,
    // where rounding down would give -2 and a rest of 30.
    double notches_x = std::trunc(wheel_rest_x_ / kWheelUnitsPerNotch);
    double notches_y = std::trunc(wheel_rest_y_ / kWheelUnitsPerNotch);
    wheel_rest_x_ -= notches_x * kWheelUnitsPerNotch;
    wheel_rest_y_ -= notches_y * kWheelUnitsPerNotch;
    std::int32_t down = to_i32_saturating(notches_y);
    std::int32_t right = to_i32_saturating(notches_x);
    if (down != 0 || right != 0) (void)injector_.scroll(down, right);  // failures are not logged
  }

  void key(std::string_view code, bool down) override {
    if (!in_reach()) return;
    const KeyCodeEntry* entry = key_by_code(code);
    // A code without a row in the key table is ignored, for press and release alike.
    if (entry == nullptr) return;
    if (auto r = injector_.key(entry->linux, down); !r.ok()) {
      TVX_DEBUG(kInputSystemLog, "key {}: {}", code, r.error().to_string());
    }
  }

  void text(std::string_view text) override {
    if (!in_reach()) return;
    if (auto r = injector_.text(text); !r.ok()) TVX_DEBUG(kInputSystemLog, "text: {}", r.error().to_string());
  }

 private:
  // Follows the input desktop; false while it is out of reach (a lock screen
  // or an elevation prompt), when input is dropped.
  bool in_reach() {
    // Done anew for each event, and before the question below, so that the answer belongs to this
    // event and not to the one before.
    follow_input_desktop(desktop_);
    return !desktop_.out_of_reach();
  }

  os::InputInjector injector_;
  DesktopHandle desktop_;
  MonitorRect monitor_;
  // Wheel units not yet turned into a notch, one rest per axis; the sign keeps the direction.
  double wheel_rest_x_ = 0;
  double wheel_rest_y_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputBackend>> make_system_input(const SystemInputOptions& options) {
  TVX_TRY(os::InputInjector injector, os::InputInjector::open(options.display));
  os::ScreenRect primary = injector.primary_monitor();
  // Pointer positions are mapped into this rectangle, so a screen without area is refused here
  // instead of giving a backend with nowhere to point.
  if (primary.width == 0 || primary.height == 0) {
    return Error("simulating input failed: (could not get the dimensions of the screen)");
  }
  MonitorRect monitor{primary.left, primary.top, primary.width, primary.height};
  // Desktops supplied by the caller win over those of the system.
  auto desktops = options.desktops ? options.desktops : os::system_input_desktops();
  return std::unique_ptr<InputBackend>(std::make_unique<SystemInput>(std::move(injector), monitor, std::move(desktops)));
}

}  // namespace tolvexan::host
