#include "x11_connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVEXAN_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEXAN_HAS_LSAN 1
#endif
#endif
#if TOLVEXAN_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "base/log.hpp"

namespace tolvexan::os::x11 {
namespace {

constexpr const char* kX11ConnectionLog = "tolvexan::os::x11";

thread_local int t_trap_depth = 0;
thread_local int t_trapped_errors = 0;

// Xlib reports protocol errors asynchronously; the default handler exits.
// Every caller here checks what it needs (owners, properties, keycodes) and
// treats a failed request as a failed operation, so errors are only logged.
int on_protocol_error(Display* display, XErrorEvent* event) {
  if (t_trap_depth > 0) {
    ++t_trapped_errors;
    return 0;
  }
  char text[128] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  TVX_DEBUG(kX11ConnectionLog, "x11 error: {} (request {}.{})", text, static_cast<int>(event->request_code),
            static_cast<int>(event->minor_code));
  return 0;
}

// Armed while this thread is inside XOpenDisplay: where to go, and the
// display that failed.
thread_local std::jmp_buf* t_opening = nullptr;
thread_local Display* t_failed_open = nullptr;

// Called before the exit handler; returning lets the exit handler decide.
// A display still being opened has Xlib's default exit handler, which ends
// the process: for it this handler does not return but abandons the open
// (an I/O error handler may leave by a jump, not by returning).
int on_io_error_report(Display* display) {
  if (t_opening != nullptr) {
    t_failed_open = display;
    std::longjmp(*t_opening, 1);
  }
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each connection belongs to one thread, but several threads open their own.
    XInitThreads();
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error_report);
  });
}

// XOpenDisplay makes requests of its own once connected (the screens'
// default GCs, the resource database, XKB), before the caller can give the
// display an exit handler: a server that ends meanwhile (a session's X
// server going away while a thread opens a connection to it) fails the open
// here rather than ending the process. Nothing with a destructor lives in
// this frame, which the jump returns to.
Display* open_display(const char* name) {
  std::jmp_buf here;
  if (setjmp(here) != 0) {
    t_opening = nullptr;
#if TOLVEXAN_HAS_LSAN
    __lsan_enable();
#endif
    Display* failed = t_failed_open;
    t_failed_open = nullptr;
    // Given up half opened, as a display whose server died is: only its
    // socket is closed, and what Xlib had made of it so far is left.
    if (failed != nullptr) ::close(ConnectionNumber(failed));
    TVX_DEBUG(kX11ConnectionLog, "x11: the server went away while {} was being opened", name);
    return nullptr;
  }
  t_opening = &here;
#if TOLVEXAN_HAS_LSAN
  // What an abandoned open leaves is not a leak to report; a display that
  // opens is freed by XCloseDisplay, or left on purpose (see ~Connection).
  __lsan_disable();
#endif
  Display* display = XOpenDisplay(name);
#if TOLVEXAN_HAS_LSAN
  __lsan_enable();
#endif
  t_opening = nullptr;
  return display;
}

}  // namespace

void survive_server_losses() { install_handlers(); }

Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  install_handlers();
  const char* display_name = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (display_name == nullptr || *display_name == '\0') return Error("no X display is set (DISPLAY)");
  Display* display = open_display(display_name);
  if (display == nullptr) return Error(fmt::format("could not open the X display {}", display_name));
  std::unique_ptr<Connection> connection(new Connection());
  connection->display_ = display;
  XSetIOErrorExitHandler(display, &Connection::on_io_error, connection.get());
  return connection;
}

bool server_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

bool Connection::alive() const {
  if (lost_.load(std::memory_order_relaxed)) return false;
  if (server_hung_up(ConnectionNumber(display_))) {
    if (!lost_.exchange(true)) TVX_DEBUG(kX11ConnectionLog, "x11: the server closed the connection");
    return false;
  }
  return true;
}

void Connection::on_io_error(Display*, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (!connection->lost_.exchange(true)) TVX_DEBUG(kX11ConnectionLog, "x11: the connection to the server was lost");
}

Connection::~Connection() {
  if (display_ == nullptr) return;
  if (!alive()) {
    // XCloseDisplay blocks forever on a connection that Xlib has given up;
    // a display whose server died is left as it is (a one-off leak).
#if TOLVEXAN_HAS_LSAN
    __lsan_ignore_object(display_);
#endif
    return;
  }
  XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), saved_(t_trapped_errors) { ++t_trap_depth; }
ErrorTrap::~ErrorTrap() { --t_trap_depth; }

bool ErrorTrap::failed() {
  XSync(display_, False);
  return t_trapped_errors != saved_;
}

}  // namespace tolvexan::os::x11
