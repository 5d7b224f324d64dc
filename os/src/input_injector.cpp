#include "tolvexan/os/input_injector.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "x11_connection.hpp"

namespace tolvexan::os {
namespace {

using Clock = std::chrono::steady_clock;

// A client looks a keycode up when it handles the event, which may be a
// little after we sent it; a borrowed keycode is remapped only after this
// much time has passed since its last use.
constexpr auto kRemapSettle = std::chrono::milliseconds(40);
constexpr std::size_t kMaxSpareKeycodes = 32;

KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

struct SpareKeycode {
  KeyCode code = 0;
  KeySym mapped = NoSymbol;
  Clock::time_point last_used{};
};

}  // namespace

struct InputInjector::Impl {
  std::unique_ptr<x11::Connection> connection;
  Display* dpy = nullptr;
  int min_keycode = 8;
  int max_keycode = 255;
  bool randr = false;
  std::vector<SpareKeycode> spares;

  ~Impl() { restore_spares(); }

  Result<void> check() const {
    if (!connection->alive()) return connection->lost_error();
    return {};
  }

  Result<void> flush(const char* what) {
    XFlush(dpy);
    if (!connection->alive()) return connection->lost_error().context(what);
    return {};
  }

  void find_spares() {
    int count = max_keycode - min_keycode + 1;
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode), count, &per_code);
    if (map == nullptr) return;
    // From the top down: the high keycodes are the ones keyboards lack.
    for (int i = count - 1; i >= 0 && spares.size() < kMaxSpareKeycodes; --i) {
      bool empty = true;
      for (int j = 0; j < per_code; ++j) empty = empty && map[i * per_code + j] == NoSymbol;
      if (empty) spares.push_back(SpareKeycode{static_cast<KeyCode>(min_keycode + i), NoSymbol, {}});
    }
    XFree(map);
  }

  void restore_spares() {
    if (dpy == nullptr || !connection->alive()) return;
    Clock::time_point latest{};
    bool any = false;
    for (const SpareKeycode& s : spares) {
      if (s.mapped == NoSymbol) continue;
      any = true;
      latest = std::max(latest, s.last_used);
    }
    if (!any) return;
    XSync(dpy, False);
    std::this_thread::sleep_until(latest + kRemapSettle);
    for (SpareKeycode& s : spares) {
      if (s.mapped == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, s.code, 2, none, 1);
      s.mapped = NoSymbol;
    }
    XSync(dpy, False);
  }

  // A keycode that yields `sym` without modifiers, borrowing a spare one.
  Result<KeyCode> keycode_for(KeySym sym) {
    for (SpareKeycode& s : spares) {
      if (s.mapped == sym) return s.code;
    }
    if (spares.empty()) return Error("no spare keycode to type with");
    auto oldest = std::min_element(spares.begin(), spares.end(), [](const SpareKeycode& a, const SpareKeycode& b) {
      return a.last_used < b.last_used;
    });
    if (oldest->mapped != NoSymbol) {
      XSync(dpy, False);
      std::this_thread::sleep_until(oldest->last_used + kRemapSettle);
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, oldest->code, 2, syms, 1);
    oldest->mapped = sym;
    return oldest->code;
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    for (SpareKeycode& s : spares) {
      if (s.code == code) s.last_used = Clock::now();
    }
  }

  Result<void> type_special(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      TVX_TRY(code, keycode_for(sym));
    }
    tap(code);
    return {};
  }
};

InputInjector::InputInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector& InputInjector::operator=(InputInjector&&) noexcept = default;
InputInjector::~InputInjector() = default;

Result<InputInjector> InputInjector::open(const std::string& display) {
  TVX_TRY(auto connection, x11::Connection::open(display));
  Display* dpy = connection->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    return Error("the X server has no XTest extension");
  }
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->connection = std::move(connection);
  XDisplayKeycodes(dpy, &impl->min_keycode, &impl->max_keycode);
  impl->randr = XRRQueryExtension(dpy, &event_base, &error_base);
  // Our own fake events must not wait behind another client's grab.
  XTestGrabControl(dpy, True);
  impl->find_spares();
  return InputInjector(std::move(impl));
}

ScreenRect InputInjector::virtual_desktop() const {
  if (!impl_->connection->alive()) return {};
  Display* dpy = impl_->dpy;
  Window root_return = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, DefaultRootWindow(dpy), &root_return, &x, &y, &width, &height, &border, &depth)) return {};
  return ScreenRect{0, 0, width, height};
}

ScreenRect InputInjector::primary_monitor() const {
  if (!impl_->connection->alive()) return {};
  Display* dpy = impl_->dpy;
  if (impl_->randr) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    if (monitors != nullptr) {
      ScreenRect rect;
      int chosen = -1;
      for (int i = 0; i < count; ++i) {
        if (monitors[i].primary) chosen = i;
      }
      if (chosen < 0 && count > 0) chosen = 0;
      if (chosen >= 0) {
        const XRRMonitorInfo& m = monitors[chosen];
        rect = ScreenRect{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                          static_cast<std::uint32_t>(std::max(m.height, 0))};
      }
      XRRFreeMonitors(monitors);
      if (rect.width != 0 && rect.height != 0) return rect;
    }
  }
  return virtual_desktop();
}

Result<void> InputInjector::move_pointer(std::int32_t x, std::int32_t y) {
  TVX_CHECK(impl_->check());
  ScreenRect desktop = virtual_desktop();
  auto limit = [](std::int32_t v, std::uint32_t size) {
    std::int64_t top = std::max<std::int64_t>(static_cast<std::int64_t>(size) - 1, 0);
    return static_cast<int>(std::clamp<std::int64_t>(v, 0, top));
  };
  Display* dpy = impl_->dpy;
  if (!XTestFakeMotionEvent(dpy, DefaultScreen(dpy), limit(x, desktop.width), limit(y, desktop.height),
                            CurrentTime)) {
    return Error("XTestFakeMotionEvent failed");
  }
  return impl_->flush("move");
}

Result<void> InputInjector::button(PointerButton button, bool down) {
  TVX_CHECK(impl_->check());
  unsigned number = 1;
  switch (button) {
    case PointerButton::left: number = 1; break;
    case PointerButton::middle: number = 2; break;
    case PointerButton::right: number = 3; break;
    case PointerButton::back: number = 8; break;
    case PointerButton::forward: number = 9; break;
  }
  if (!XTestFakeButtonEvent(impl_->dpy, number, down ? True : False, CurrentTime)) {
    return Error("XTestFakeButtonEvent failed");
  }
  return impl_->flush("button");
}

Result<void> InputInjector::scroll(std::int32_t down, std::int32_t right) {
  TVX_CHECK(impl_->check());
  auto clicks = [&](std::int32_t notches, unsigned positive, unsigned negative) {
    unsigned number = notches > 0 ? positive : negative;
    std::int64_t count = notches > 0 ? notches : -static_cast<std::int64_t>(notches);
    for (std::int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(impl_->dpy, number, True, CurrentTime);
      XTestFakeButtonEvent(impl_->dpy, number, False, CurrentTime);
    }
  };
  clicks(down, 5, 4);
  clicks(right, 7, 6);
  return impl_->flush("scroll");
}

Result<void> InputInjector::key(std::uint16_t linux_code, bool down) {
  TVX_CHECK(impl_->check());
  int code = linux_code + 8;
  if (code < impl_->min_keycode || code > impl_->max_keycode) {
    return Error(fmt::format("keycode {} is outside the server's range", code));
  }
  if (!XTestFakeKeyEvent(impl_->dpy, static_cast<unsigned>(code), down ? True : False, CurrentTime)) {
    return Error("XTestFakeKeyEvent failed");
  }
  return impl_->flush("key");
}

Result<void> InputInjector::text(std::string_view utf8) {
  TVX_CHECK(impl_->check());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = base::utf8::next(utf8, pos);
    if (c == U'\t') {
      TVX_CHECK(impl_->type_special(XK_Tab));
    } else if (c == U'\n') {
      TVX_CHECK(impl_->type_special(XK_Return));
    } else {
      TVX_TRY(KeyCode code, impl_->keycode_for(keysym_for(c)));
      impl_->tap(code);
    }
    if (!impl_->connection->alive()) return impl_->connection->lost_error();
  }
  return impl_->flush("text");
}

}  // namespace tolvexan::os
