// Shared Xlib plumbing of the os layer: an owned connection and a trap for X
// protocol errors (the default handler would end the process).
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "base/error.hpp"

namespace tolvexan::os::x11 {

class Connection {
 public:
  Connection() = default;
  // `name` empty: $DISPLAY.
  static Result<Connection> open(const std::string& name);
  Connection(Connection&& o) noexcept : dpy_(o.dpy_) { o.dpy_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  Display* get() const { return dpy_; }

 private:
  Display* dpy_ = nullptr;
};

// Collects the X errors raised on this thread while it lives; failed() syncs
// with the server first, so every request sent before it has been answered.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed();

 private:
  Display* dpy_;
  int saved_;
};

}  // namespace tolvexan::os::x11
