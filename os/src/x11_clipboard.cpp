#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "tolvexan/os/clipboard.hpp"
#include "x11_connection.hpp"

namespace tolvexan::os {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kX11ClipboardLog = "tolvexan::os::x11::clipboard";
// How long an owner may take for one step of a transfer.
constexpr auto kStepTimeout = std::chrono::milliseconds(1500);
// An INCR transfer that the requestor stops taking is given up after this.
constexpr auto kServeTimeout = std::chrono::seconds(5);
// Texts above this go out in pieces of this size (INCR).
constexpr std::size_t kChunkBytes = 64 * 1024;

std::string latin1_to_utf8(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) base::utf8::append(out, data[i]);
  return out;
}

std::string utf8_to_latin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::utf8::next(text, pos);
    out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return out;
}

// Requests from the callers, run on the X thread.
struct ReadRequest {
  std::promise<Result<std::string>> done;
};
struct WriteRequest {
  std::string text;
  std::promise<Result<void>> done;
};
struct ActiveRead {
  std::promise<Result<std::string>> done;
  Atom target = 0;
  bool incremental = false;
  std::string data;
  Clock::time_point deadline;
};
struct Transfer {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::string data;
  std::size_t offset = 0;
  bool finished = false;
  Clock::time_point deadline;
};

}  // namespace

struct X11Clipboard::Impl {
  std::unique_ptr<x11::Connection> connection;
  Display* dpy = nullptr;
  Window window = 0;
  int wake_fd = -1;
  std::thread thread;

  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, text_atom = 0, text_plain = 0, property = 0;

  // Requests from the callers, run on the X thread.
  std::mutex mutex;
  std::deque<ReadRequest> reads;
  std::deque<WriteRequest> writes;
  bool stopping = false;

  // X thread state.
  std::optional<std::string> owned;
  std::optional<ActiveRead> active;
  std::vector<Transfer> transfers;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
    if (window != 0 && connection && connection->alive()) XDestroyWindow(dpy, window);
  }

  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run() {
    pthread_setname_np(pthread_self(), "clipboard-x11");
    while (true) {
      if (!connection->alive()) {
        fail_everything(connection->lost_error());
        // Requests still get answered; the server is gone.
        if (!wait_wake()) return;
        continue;
      }
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
      }
      if (!take_requests()) return;
      expire();
      XFlush(dpy);
      if (XPending(dpy) > 0) continue;
      std::optional<Clock::time_point> deadline;
      if (active) deadline = active->deadline;
      for (const Transfer& t : transfers) deadline = deadline ? std::min(*deadline, t.deadline) : t.deadline;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
      }
      ::poll(fds, 2, timeout);
      if (fds[1].revents != 0) drain_wake();
    }
  }

  // Without a server: waits for requests and fails them. False when stopping.
  bool wait_wake() {
    pollfd fd{wake_fd, POLLIN, 0};
    ::poll(&fd, 1, -1);
    drain_wake();
    std::lock_guard lock(mutex);
    return !stopping;
  }

  void drain_wake() {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
  }

  void fail_everything(const Error& error) {
    if (active) {
      active->done.set_value(error);
      active.reset();
    }
    std::lock_guard lock(mutex);
    for (auto& r : reads) r.done.set_value(error);
    for (auto& w : writes) w.done.set_value(error);
    reads.clear();
    writes.clear();
  }

  // False when the clipboard is being closed.
  bool take_requests() {
    std::deque<WriteRequest> new_writes;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        Error closing("the clipboard was closed");
        for (auto& r : reads) r.done.set_value(closing);
        for (auto& w : writes) w.done.set_value(closing);
        if (active) active->done.set_value(closing);
        return false;
      }
      new_writes.swap(writes);
    }
    for (WriteRequest& w : new_writes) w.done.set_value(take_ownership(std::move(w.text)));
    while (!active) {
      std::optional<ReadRequest> next;
      {
        std::lock_guard lock(mutex);
        if (reads.empty()) break;
        next.emplace(std::move(reads.front()));
        reads.pop_front();
      }
      start_read(std::move(next->done));
    }
    return true;
  }

  Result<void> take_ownership(std::string text) {
    owned = std::move(text);
    XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(dpy, clipboard) != window) {
      owned.reset();
      return Error("could not take the clipboard");
    }
    return {};
  }

  void start_read(std::promise<Result<std::string>> done) {
    Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner == window && owned) {
      done.set_value(*owned);
      return;
    }
    if (owner == None) {
      done.set_value(Error("the clipboard is empty"));
      return;
    }
    active.emplace();
    active->done = std::move(done);
    request(utf8);
  }

  void request(Atom target) {
    active->target = target;
    active->incremental = false;
    active->data.clear();
    active->deadline = Clock::now() + kStepTimeout;
    XDeleteProperty(dpy, window, property);
    XConvertSelection(dpy, clipboard, target, property, window, CurrentTime);
  }

  void finish_read(Result<std::string> result) {
    active->done.set_value(std::move(result));
    active.reset();
  }

  // Reads and deletes our property; nothing when it is not there.
  bool read_property(Atom& type, std::string& bytes) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &actual, &format, &count,
                           &after, &data) != Success) {
      return false;
    }
    type = actual;
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data != nullptr) {
      bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    } else {
      bytes.clear();
    }
    return actual != None;
  }

  std::string as_utf8(Atom type, const std::string& bytes) const {
    if (type == XA_STRING) return latin1_to_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return base::utf8::decode_lossy(bytes);
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (!active || active->incremental || e.requestor != window || e.selection != clipboard) return;
    if (e.property == None) {
      if (active->target == utf8) {
        request(XA_STRING);
      } else {
        finish_read(Error("the clipboard holds no text"));
      }
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!read_property(type, bytes)) {
      finish_read(Error("the clipboard owner sent nothing"));
      return;
    }
    if (type == incr) {
      // Deleting the property (done by the read) asks for the first piece.
      active->incremental = true;
      active->deadline = Clock::now() + kStepTimeout;
      return;
    }
    if (type != utf8 && type != XA_STRING && type != text_atom && type != text_plain) {
      finish_read(Error("the clipboard holds no text"));
      return;
    }
    finish_read(as_utf8(type, bytes));
  }

  void on_own_property(const XPropertyEvent& e) {
    if (!active || !active->incremental || e.atom != property || e.state != PropertyNewValue) return;
    Atom type = None;
    std::string bytes;
    if (!read_property(type, bytes)) return;
    active->deadline = Clock::now() + kStepTimeout;
    if (bytes.empty()) {
      finish_read(as_utf8(type, active->data));
    } else {
      active->data += bytes;
    }
  }

  void on_selection_request(const XSelectionRequestEvent& e) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = e.requestor;
    reply.selection = e.selection;
    reply.target = e.target;
    reply.time = e.time;
    reply.property = None;
    Atom property_to_set = e.property != None ? e.property : e.target;
    if (e.selection == clipboard && owned) {
      if (e.target == targets) {
        Atom list[] = {targets, utf8, text_plain, text_atom, XA_STRING};
        XChangeProperty(dpy, e.requestor, property_to_set, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 5);
        reply.property = property_to_set;
      } else if (e.target == utf8 || e.target == text_atom || e.target == text_plain || e.target == XA_STRING) {
        Atom type = e.target == XA_STRING ? XA_STRING : e.target == text_plain ? text_plain : utf8;
        std::string data = e.target == XA_STRING ? utf8_to_latin1(*owned) : *owned;
        if (data.size() > kChunkBytes) {
          long size = static_cast<long>(data.size());
          XSelectInput(dpy, e.requestor, PropertyChangeMask);
          XChangeProperty(dpy, e.requestor, property_to_set, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back(Transfer{e.requestor, property_to_set, type, std::move(data), 0, false,
                                       Clock::now() + kServeTimeout});
        } else {
          XChangeProperty(dpy, e.requestor, property_to_set, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.property = property_to_set;
      }
    }
    XSendEvent(dpy, e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void on_foreign_property(const XPropertyEvent& e) {
    if (e.state != PropertyDelete) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      if (it->finished) {
        transfers.erase(it);
        return;
      }
      std::size_t n = std::min(kChunkBytes, it->data.size() - it->offset);
      XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->finished = n == 0;
      it->deadline = Clock::now() + kServeTimeout;
      if (it->finished) {
        XSelectInput(dpy, it->requestor, NoEventMask);
        transfers.erase(it);
      }
      return;
    }
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        break;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) owned.reset();
        break;
      case PropertyNotify:
        if (event.xproperty.window == window) {
          on_own_property(event.xproperty);
        } else {
          on_foreign_property(event.xproperty);
        }
        break;
      default:
        break;
    }
  }

  void expire() {
    Clock::time_point now = Clock::now();
    if (active && now >= active->deadline) finish_read(Error("the clipboard owner did not answer"));
    std::erase_if(transfers, [&](const Transfer& t) {
      if (now < t.deadline) return false;
      TVX_DEBUG(kX11ClipboardLog, "clipboard: gave up a transfer of {} bytes", t.data.size());
      XSelectInput(dpy, t.requestor, NoEventMask);
      return true;
    });
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::X11Clipboard(X11Clipboard&&) noexcept = default;
X11Clipboard& X11Clipboard::operator=(X11Clipboard&&) noexcept = default;
X11Clipboard::~X11Clipboard() = default;

Result<X11Clipboard> X11Clipboard::open(const std::string& display) {
  TVX_TRY(auto connection, x11::Connection::open(display));
  auto impl = std::make_unique<Impl>();
  impl->dpy = connection->display();
  impl->connection = std::move(connection);
  Display* dpy = impl->dpy;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return Error::from_errno(errno, "eventfd");
  impl->window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, impl->window, PropertyChangeMask);
  impl->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  impl->targets = XInternAtom(dpy, "TARGETS", False);
  impl->incr = XInternAtom(dpy, "INCR", False);
  impl->text_atom = XInternAtom(dpy, "TEXT", False);
  impl->text_plain = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  impl->property = XInternAtom(dpy, "TOLVEXAN_CLIPBOARD", False);
  XSync(dpy, False);
  if (!impl->connection->alive()) return impl->connection->lost_error();
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("could not start the clipboard's X thread");
  }
  return X11Clipboard(std::move(impl));
}

Result<std::string> X11Clipboard::read_text() {
  std::future<Result<std::string>> result;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->reads.emplace_back();
    result = impl_->reads.back().done.get_future();
  }
  impl_->wake();
  return result.get();
}

Result<void> X11Clipboard::write_text(std::string text) {
  std::future<Result<void>> result;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->writes.push_back(WriteRequest{std::move(text), {}});
    result = impl_->writes.back().done.get_future();
  }
  impl_->wake();
  return result.get();
}

}  // namespace tolvexan::os
