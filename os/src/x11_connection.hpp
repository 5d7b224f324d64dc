// A connection to an X server whose failures are not fatal to the process:
// protocol errors are logged and ignored, and a lost connection marks the
// connection dead instead of exiting. Internal to os/.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tolvexan::os::x11 {

// The process-wide part of the above, for the connections that others open
// (a window toolkit's): a lost connection no longer ends the process by
// itself, so that its own exit handler decides. Before the first Xlib call.
void survive_server_losses();

// True once the server has closed its end of the connection on the socket
// `fd` (a display's connection number), whether or not Xlib has noticed.
// Only the socket is asked; nothing is read from it.
bool server_hung_up(int fd);

class Connection {
 public:
  // `name` empty: the DISPLAY variable.
  static Result<std::unique_ptr<Connection>> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  // False once the server went away; no Xlib call may be made then. Asks
  // the socket as well as Xlib: a connection that has not read or written
  // since the server ended has had no I/O error yet, and an Xlib call on it
  // would be the first to meet one (XCloseDisplay among them, which then
  // goes on with the display in Xlib's broken after-error state).
  bool alive() const;
  Error lost_error() const { return Error("the connection to the X server was lost"); }

 private:
  Connection() = default;
  static void on_io_error(Display* display, void* self);

  Display* display_ = nullptr;
  mutable std::atomic<bool> lost_{false};
};

// Collects the X protocol errors raised on this thread while it lives, for
// requests whose failure must be told apart (MIT-SHM attach, image reads).
// failed() syncs with the server first, so every request sent before it has
// been answered.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed();

 private:
  Display* display_;
  int saved_;
};

}  // namespace tolvexan::os::x11
