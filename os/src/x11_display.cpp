/*
 * Opens X displays for a movable owner that closes them, with protocol errors kept from ending the
 * process. The first open installs one process-wide handler, which counts errors on a thread that
 * has a live trap and logs them elsewhere. A trap compares its thread's count with the one taken
 * at construction, so traps may nest.
 */
#include "os_impl/x11_display.hpp"

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"

namespace tolvexan::os::x11 {

namespace {

thread_local int t_trap_depth = 0;
thread_local int t_errors = 0;

int on_x_error(Display*, XErrorEvent* ev) {
  if (t_trap_depth > 0) {
    ++t_errors;
  } else {
    TVX_DEBUG("tolvexan::os::x11", "X error {} (request {}.{})", static_cast<int>(ev->error_code),
              static_cast<int>(ev->request_code), static_cast<int>(ev->minor_code));
  }
  return 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come before other Xlib calls where several threads use Xlib.
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
}

}  // namespace

Result<Connection> Connection::open(const std::string& name) {
  init_once();
  Connection c;
  c.dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!c.dpy_) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = !name.empty() ? name : (env ? env : "(DISPLAY unset)");
    return Error("can't open the X display " + shown);
  }
  return c;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Closed first, since overwriting the pointer would leak it.
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = o.dpy_;
    o.dpy_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (dpy_) XCloseDisplay(dpy_);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), saved_(t_errors) { ++t_trap_depth; }
ErrorTrap::~ErrorTrap() { --t_trap_depth; }

bool ErrorTrap::failed() {
  XSync(dpy_, False);
  return t_errors != saved_;
}

}  // namespace tolvexan::os::x11
