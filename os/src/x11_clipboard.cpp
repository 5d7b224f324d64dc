#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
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
// A transfer walked away from is taken to its end, its pieces thrown away,
// for at most this long.
constexpr auto kDrainTimeout = std::chrono::seconds(10);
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
  std::promise<Result<ClipboardText>> done;
  std::size_t limit = SIZE_MAX;
};
struct WriteRequest {
  std::string text;
  std::promise<Result<void>> done;
};
struct ActiveRead {
  std::promise<Result<ClipboardText>> done;
  std::size_t limit = SIZE_MAX;
  Atom target = 0;
  bool incremental = false;
  std::string data;
  Clock::time_point deadline;
  std::optional<std::uint64_t> changes;  // the owner-change count when the owner was looked up
};
// An INCR transfer whose text is not wanted, taken to its end all the same:
// its owner serves one requestor at a time, and waits for each piece to be
// deleted before it serves the next reader.
struct Drain {
  Clock::time_point step_deadline;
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
  Window window = 0;  // owns the clipboard after a write
  // Receives what other owners send. A transfer given up half-way is left
  // behind with the window it was going to, so that its owner's later
  // pieces cannot land in the next read: the next read gets a new window.
  Window reader = 0;
  int xfixes_event = -1;  // XFixes' first event number; -1 without XFixes
  std::atomic<std::uint64_t> owner_changes{0};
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
  std::optional<Drain> drain;  // on the reader; no read starts meanwhile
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
    if (connection && connection->alive()) {
      if (reader != 0) XDestroyWindow(dpy, reader);
      if (window != 0) XDestroyWindow(dpy, window);
    }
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
      if (drain) deadline = std::min(drain->step_deadline, drain->deadline);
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
    drain.reset();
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
    while (!active && !drain) {
      std::optional<ReadRequest> next;
      {
        std::lock_guard lock(mutex);
        if (reads.empty()) break;
        next.emplace(std::move(reads.front()));
        reads.pop_front();
      }
      start_read(std::move(next->done), next->limit);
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

  static ClipboardText within(std::string text, std::size_t limit) {
    ClipboardText out;
    out.bytes = text.size();
    out.over_limit = text.size() > limit;
    if (!out.over_limit) out.text = std::move(text);
    return out;
  }

  Window new_reader() {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, w, PropertyChangeMask);
    return w;
  }

  // Gives up the transfer in progress where its owner does not answer; the
  // next read asks on a new window, which the owner's late answers miss.
  void abandon_reader() {
    XDestroyWindow(dpy, reader);
    reader = new_reader();
  }

  // Counts the owner changes that the server reported before the reply
  // just read, which wait in the queue still: the count then stands for the
  // owner that the reply named.
  void count_queued_owner_changes() {
    if (xfixes_event < 0) return;
    XEvent event;
    while (XCheckIfEvent(dpy, &event, &Impl::is_owner_change, reinterpret_cast<XPointer>(this))) {
      owner_changes.fetch_add(1, std::memory_order_release);
    }
  }
  static Bool is_owner_change(Display*, XEvent* event, XPointer self_pointer) {
    const auto* self = reinterpret_cast<const Impl*>(self_pointer);
    return event->type == self->xfixes_event + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent*>(event)->selection == self->clipboard;
  }
  std::optional<std::uint64_t> changes_now() const {
    if (xfixes_event < 0) return std::nullopt;
    return owner_changes.load(std::memory_order_acquire);
  }

  void start_read(std::promise<Result<ClipboardText>> done, std::size_t limit) {
    Window owner = XGetSelectionOwner(dpy, clipboard);
    count_queued_owner_changes();
    if (owner == window && owned) {
      ClipboardText text = within(*owned, limit);
      text.changes = changes_now();
      done.set_value(std::move(text));
      return;
    }
    if (owner == None) {
      done.set_value(Error("the clipboard is empty"));
      return;
    }
    active.emplace();
    active->done = std::move(done);
    active->limit = limit;
    active->changes = changes_now();
    request(utf8);
  }

  void request(Atom target) {
    active->target = target;
    active->incremental = false;
    active->data.clear();
    active->deadline = Clock::now() + kStepTimeout;
    XDeleteProperty(dpy, reader, property);
    XConvertSelection(dpy, clipboard, target, property, reader, CurrentTime);
  }

  void finish_read(Result<ClipboardText> result) {
    if (result.ok()) result.value().changes = active->changes;
    active->done.set_value(std::move(result));
    active.reset();
  }

  // What our property holds, without its value: its type and its size in
  // bytes. False when it is not there.
  bool peek_property(Atom& type, std::size_t& size) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, reader, property, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                           &data) != Success) {
      return false;
    }
    if (data != nullptr) XFree(data);
    type = actual;
    size = after;
    return actual != None;
  }

  // The lower bound of the size that an INCR answer announces (0 when it
  // tells none), read without deleting it: the deletion would ask for the
  // first piece.
  std::size_t incr_size() {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    if (XGetWindowProperty(dpy, reader, property, 0, 1, False, AnyPropertyType, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (format == 32 && count >= 1) size = static_cast<std::size_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return size;
  }

  // Reads and deletes our property; nothing when it is not there.
  bool read_property(Atom& type, std::string& bytes) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, reader, property, 0, LONG_MAX / 4, True, AnyPropertyType, &actual, &format, &count,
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

  // A text over the limit: refused with the size known so far.
  void refuse(std::size_t bytes) {
    ClipboardText over;
    over.bytes = bytes;
    over.over_limit = true;
    finish_read(std::move(over));
  }

  bool is_text(Atom type) const {
    return type == utf8 || type == XA_STRING || type == text_atom || type == text_plain;
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (!active || active->incremental || e.requestor != reader || e.selection != clipboard) return;
    if (e.property == None) {
      if (active->target == utf8) {
        request(XA_STRING);
      } else {
        finish_read(Error("the clipboard holds no text"));
      }
      return;
    }
    // The answer's type and size first: a text over the limit is refused
    // before its bytes come over (a Latin-1 text only grows in UTF-8).
    Atom type = None;
    std::size_t size = 0;
    if (!peek_property(type, size)) {
      finish_read(Error("the clipboard owner sent nothing"));
      return;
    }
    if (type == incr) {
      const std::size_t announced = incr_size();
      if (announced > active->limit) {
        refuse(announced);
        start_drain();
        return;
      }
      // Deleting the property asks for the first piece.
      XDeleteProperty(dpy, reader, property);
      active->incremental = true;
      active->deadline = Clock::now() + kStepTimeout;
      return;
    }
    if (!is_text(type)) {
      XDeleteProperty(dpy, reader, property);
      finish_read(Error("the clipboard holds no text"));
      return;
    }
    if (size > active->limit) {
      XDeleteProperty(dpy, reader, property);
      refuse(size);
      return;
    }
    std::string bytes;
    if (!read_property(type, bytes)) {
      finish_read(Error("the clipboard owner sent nothing"));
      return;
    }
    finish_read(within(as_utf8(type, bytes), active->limit));
  }

  // The text is refused, but the owner is let finish: each piece (and the
  // INCR announcement first) is deleted unread, which asks for the next,
  // until the empty piece that ends the transfer.
  void start_drain() {
    const auto now = Clock::now();
    drain = Drain{now + kStepTimeout, now + kDrainTimeout};
    XDeleteProperty(dpy, reader, property);
  }

  void on_drained_piece() {
    Atom type = None;
    std::size_t size = 0;
    if (!peek_property(type, size)) return;
    XDeleteProperty(dpy, reader, property);
    if (size == 0) {
      drain.reset();
      return;
    }
    drain->step_deadline = Clock::now() + kStepTimeout;
  }

  void on_own_property(const XPropertyEvent& e) {
    if (e.atom != property || e.state != PropertyNewValue) return;
    if (drain) return on_drained_piece();
    if (!active || !active->incremental) return;
    Atom type = None;
    std::size_t size = 0;
    if (!peek_property(type, size)) return;
    if (active->data.size() + size > active->limit) {
      refuse(active->data.size() + size);
      start_drain();
      return;
    }
    std::string bytes;
    if (!read_property(type, bytes)) return;
    active->deadline = Clock::now() + kStepTimeout;
    if (bytes.empty()) {
      finish_read(within(as_utf8(type, active->data), active->limit));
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
        if (event.xproperty.window == reader) {
          on_own_property(event.xproperty);
        } else {
          on_foreign_property(event.xproperty);
        }
        break;
      default:
        if (xfixes_event >= 0 && event.type == xfixes_event + XFixesSelectionNotify &&
            reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == clipboard) {
          owner_changes.fetch_add(1, std::memory_order_release);
        }
        break;
    }
  }

  void expire() {
    Clock::time_point now = Clock::now();
    if (active && now >= active->deadline) {
      // Its answer may still come: to a window that no read waits on then.
      abandon_reader();
      finish_read(Error("the clipboard owner did not answer", kClipboardNoAnswer));
    }
    if (drain && (now >= drain->step_deadline || now >= drain->deadline)) {
      TVX_DEBUG(kX11ClipboardLog, "clipboard: gave up taking a refused text to its end");
      abandon_reader();
      drain.reset();
    }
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
  impl->reader = impl->new_reader();
  impl->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  int xfixes_error = 0, major = 0, minor = 0;
  if (XFixesQueryExtension(dpy, &impl->xfixes_event, &xfixes_error) && XFixesQueryVersion(dpy, &major, &minor) &&
      major >= 1) {
    // A new owner, the owner taking it again, and an owner that went away.
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), impl->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    impl->xfixes_event = -1;
  }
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

Result<ClipboardText> X11Clipboard::read_text_within(std::size_t limit) {
  std::future<Result<ClipboardText>> result;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->reads.emplace_back();
    impl_->reads.back().limit = limit;
    result = impl_->reads.back().done.get_future();
  }
  impl_->wake();
  return result.get();
}

Result<std::string> X11Clipboard::read_text() {
  TVX_TRY(auto read, read_text_within(SIZE_MAX));
  return std::move(read.text);
}

std::optional<std::uint64_t> X11Clipboard::changes() const {
  if (impl_->xfixes_event < 0) return std::nullopt;
  return impl_->owner_changes.load(std::memory_order_acquire);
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
