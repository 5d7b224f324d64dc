#include "x11_connection.hpp"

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

// Called before the exit handler; returning lets the exit handler decide.
int on_io_error_report(Display*) { return 0; }

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each connection belongs to one thread, but several threads open their own.
    XInitThreads();
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error_report);
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  install_handlers();
  const char* display_name = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (display_name == nullptr || *display_name == '\0') return Error("no X display is set (DISPLAY)");
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return Error(fmt::format("could not open the X display {}", display_name));
  std::unique_ptr<Connection> connection(new Connection());
  connection->display_ = display;
  XSetIOErrorExitHandler(display, &Connection::on_io_error, connection.get());
  return connection;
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
