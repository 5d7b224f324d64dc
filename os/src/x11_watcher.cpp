// The capture's watchers, each on a connection of its own: damage inside a
// rectangle of the root window, the pointer's shape changes and its position,
// and the screen's layout changes.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "tolvexan/os/x11_screen.hpp"
#include "x11_connection.hpp"
#include "x11_layout.hpp"

namespace tolvexan::os {

namespace {

// How far beyond its hot spot a pointer image may reach: a pointer this
// close to the rectangle may show inside it.
constexpr std::int64_t kPointerReach = 64;

bool overlaps(std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b, const ScreenRect& rect) {
  return std::max<std::int64_t>(l, rect.left) < std::min<std::int64_t>(r, std::int64_t{rect.left} + rect.width) &&
         std::max<std::int64_t>(t, rect.top) < std::min<std::int64_t>(b, std::int64_t{rect.top} + rect.height);
}

bool pointer_near(int x, int y, const ScreenRect& rect) {
  return overlaps(std::int64_t{x} - kPointerReach, std::int64_t{y} - kPointerReach, std::int64_t{x} + kPointerReach,
                  std::int64_t{y} + kPointerReach, rect);
}

}  // namespace

struct ScreenWatcher::Impl {
  std::unique_ptr<x11::Connection> conn;
  ScreenRect rect;
  int damage_event = -1;
  int cursor_event = -1;
  x11::LayoutEvents layout;
  Damage damage = 0;
  XserverRegion parts = 0;
  bool pointer_known = false;
  int pointer_x = 0;
  int pointer_y = 0;

  ~Impl() {
    if (!conn || !conn->alive()) return;
    Display* dpy = conn->display();
    if (parts) XFixesDestroyRegion(dpy, parts);
    if (damage) XDamageDestroy(dpy, damage);
    XSync(dpy, False);
  }

  // Reads what the server sent; the damage gathered so far is taken.
  void take_events(ScreenChange& change) {
    Display* dpy = conn->display();
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damage_event) damaged = true;
      if (ev.type == cursor_event) change.pointer = true;
      if (layout.is_change(dpy, ev)) change.layout = true;
    }
    if (!damaged || !damage) return;
    XDamageSubtract(dpy, damage, None, parts);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, parts, &n);
    for (int i = 0; i < n && !change.picture; ++i) {
      const XRectangle& r = rects[i];
      change.picture = overlaps(r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height, rect);
    }
    if (rects) XFree(rects);
  }

  void look_at_pointer(ScreenChange& change) {
    Display* dpy = conn->display();
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child, &x, &y, &wx, &wy, &mask)) return;
    if (pointer_known && (x != pointer_x || y != pointer_y) &&
        (pointer_near(x, y, rect) || pointer_near(pointer_x, pointer_y, rect))) {
      change.pointer = true;
    }
    pointer_known = true;
    pointer_x = x;
    pointer_y = y;
  }
};

ScreenWatcher::ScreenWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenWatcher::ScreenWatcher(ScreenWatcher&&) noexcept = default;
ScreenWatcher& ScreenWatcher::operator=(ScreenWatcher&&) noexcept = default;
ScreenWatcher::~ScreenWatcher() = default;

Result<ScreenWatcher> ScreenWatcher::open(ScreenRect rect, const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->rect = rect;
  Display* dpy = impl->conn->display();
  int fixes_event = 0, fixes_error = 0, damage_event = 0, damage_error = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) return Error("no XFixes on this display");
  impl->cursor_event = fixes_event + XFixesCursorNotify;
  XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
  if (XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    impl->damage_event = damage_event + XDamageNotify;
    impl->damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
    impl->parts = XFixesCreateRegion(dpy, nullptr, 0);
  }
  impl->layout.select(dpy);
  // A new damage object holds the whole window: what is on the screen now
  // is the capture's first frame, not a change.
  XSync(dpy, False);
  if (impl->damage) XDamageSubtract(dpy, impl->damage, None, None);
  ScreenChange ignored;
  impl->look_at_pointer(ignored);
  XSync(dpy, False);
  return ScreenWatcher(std::move(impl));
}

ScreenRect ScreenWatcher::rect() const { return impl_->rect; }

void ScreenWatcher::retarget(ScreenRect rect) { impl_->rect = rect; }

Result<ScreenChange> ScreenWatcher::wait(std::chrono::milliseconds tick) {
  Impl& s = *impl_;
  if (!s.conn->alive()) return s.conn->lost_error();
  Display* dpy = s.conn->display();
  ScreenChange change;
  const auto deadline = std::chrono::steady_clock::now() + tick;
  for (;;) {
    XFlush(dpy);
    s.take_events(change);
    if (!s.conn->alive()) return s.conn->lost_error();
    if (change.picture || change.pointer || change.layout) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno, "waiting for the X server");
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR))) return s.conn->lost_error();
  }
  s.look_at_pointer(change);
  if (!s.conn->alive()) return s.conn->lost_error();
  // Without damage reports every tick counts as drawing.
  if (!s.damage) change.picture = true;
  return change;
}

// ---------------------------------------------------------------------------

struct ScreenLayoutWatcher::Impl {
  std::unique_ptr<x11::Connection> conn;
  x11::LayoutEvents layout;
  int wake[2] = {-1, -1};  // interrupt writes a byte; the wait polls it
  std::atomic<bool> interrupted{false};

  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads what the server sent; true when a layout change was among it.
  bool take_events() {
    Display* dpy = conn->display();
    bool changed = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (layout.is_change(dpy, ev)) changed = true;
    }
    return changed;
  }

  // Waits for the X server or the interrupt, at most `limit`. 0: time is up,
  // 1: the server sent something, -1: interrupted; an error when the
  // server went away.
  Result<int> poll_once(std::chrono::milliseconds limit) {
    Display* dpy = conn->display();
    XFlush(dpy);
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
    int rc = poll(p, 2, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno, "waiting for the X server");
    if (interrupted.load() || (rc > 0 && p[1].revents != 0)) return -1;
    if (rc > 0 && (p[0].revents & (POLLHUP | POLLERR))) return conn->lost_error();
    return rc > 0 ? 1 : 0;
  }
};

ScreenLayoutWatcher::ScreenLayoutWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenLayoutWatcher::ScreenLayoutWatcher(ScreenLayoutWatcher&&) noexcept = default;
ScreenLayoutWatcher& ScreenLayoutWatcher::operator=(ScreenLayoutWatcher&&) noexcept = default;
ScreenLayoutWatcher::~ScreenLayoutWatcher() = default;

Result<ScreenLayoutWatcher> ScreenLayoutWatcher::open(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno(errno, "pipe");
  Display* dpy = impl->conn->display();
  impl->layout.select(dpy);
  XSync(dpy, False);
  return ScreenLayoutWatcher(std::move(impl));
}

Result<bool> ScreenLayoutWatcher::wait(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
  Impl& s = *impl_;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Once a change came: when it came, and when the settling ends (a change
  // that goes on and on is answered after ten settling times).
  std::optional<Clock::time_point> first_change, quiet_from;
  for (;;) {
    if (s.interrupted.load()) return false;
    if (!s.conn->alive()) return s.conn->lost_error();
    if (s.take_events()) {
      const auto now = Clock::now();
      if (!first_change) first_change = now;
      quiet_from = std::min(now + settle, *first_change + 10 * settle);
    }
    if (!s.conn->alive()) return s.conn->lost_error();
    const auto until = quiet_from ? *quiet_from : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return quiet_from.has_value();
    TVX_TRY(int got, s.poll_once(left));
    if (got < 0) return false;
    if (got == 0 && quiet_from) return true;
  }
}

void ScreenLayoutWatcher::interrupt() {
  Impl& s = *impl_;
  s.interrupted.store(true);
  const char byte = 1;
  [[maybe_unused]] auto written = write(s.wake[1], &byte, 1);
}

}  // namespace tolvexan::os
