// Xlib side of the screen layer. Every Display here belongs to one object and
// so to one thread; X protocol errors are caught by a process-wide handler
// that records them per thread instead of ending the process.
#include "tolvexan/os/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "x11_connection.hpp"
#include "x11_layout.hpp"

namespace tolvexan::os {

void survive_x11_server_losses() { x11::survive_server_losses(); }
bool x11_server_hung_up(int fd) { return x11::server_hung_up(fd); }

namespace {

constexpr const char* kX11ScreenLog = "tolvexan::os::x11";

// Both rectangles are half open, so ones that merely touch don't intersect: damage at x 0 of width
// 100 against a rectangle starting at 100 gives l = 100 and rr = 100. An empty rectangle never
// hits.
bool intersects(const XRectangle& r, const ScreenRect& rect) {
  std::int64_t l = std::max<std::int64_t>(r.x, rect.left);
  std::int64_t t = std::max<std::int64_t>(r.y, rect.top);
  // Widened to 64 bits before adding, so that an edge near the integer limit can't wrap round.
  std::int64_t rr = std::min<std::int64_t>(std::int64_t{r.x} + r.width, std::int64_t{rect.left} + rect.width);
  std::int64_t b = std::min<std::int64_t>(std::int64_t{r.y} + r.height, std::int64_t{rect.top} + rect.height);
  return l < rr && t < b;
}

}  // namespace

// Uses a connection of its own that closes on return. Without RandR 1.5 the whole screen is given
// as a single primary monitor with id 1, so callers get an entry there too.
Result<std::vector<ScreenMonitor>> list_screen_monitors(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  Display* dpy = conn->display();
  Window root = DefaultRootWindow(dpy);
  std::vector<ScreenMonitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool randr = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
  if (!randr) {
    Screen* s = DefaultScreenOfDisplay(dpy);
    out.push_back({"screen", 1, 0, 0, WidthOfScreen(s), HeightOfScreen(s), true});
    return out;
  }
  int count = 0;
  // True asks for the active monitors alone; virtual_monitor_listed passes False to see the
  // inactive ones as well.
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    ScreenMonitor info;
    if (char* name = XGetAtomName(dpy, m.name)) {
      info.name = name;
      XFree(name);
    }
    info.id = static_cast<std::uint32_t>(m.name);
    // The id is the name's atom; a monitor with no name atom takes its one-based position instead,
    // so 0 is not handed out.
    if (info.id == 0) info.id = static_cast<std::uint32_t>(i + 1);
    info.left = m.x;
    info.top = m.y;
    // Right and bottom are exclusive: a monitor at x 1920 that is 1280 wide ends at 3200.
    info.right = m.x + m.width;
    info.bottom = m.y + m.height;
    info.primary = m.primary != 0;
    out.push_back(std::move(info));
  }
  if (monitors) XRRFreeMonitors(monitors);
  return out;
}

namespace {

// RandR monitors came with version 1.5, so 1.4 fails this test and 2.0 passes it. The version is
// asked only once the extension is known to be there.
bool has_randr_monitors(Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

bool virtual_monitor_listed(Display* dpy) {
  if (!has_randr_monitors(dpy)) return false;
  // True means the atom is looked up but not created: if nobody has interned the name yet, no
  // monitor can bear it.
  const Atom name = XInternAtom(dpy, kVirtualMonitorName, True);
  if (name == None) return false;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), False, &count);
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = monitors[i].name == name;
  if (monitors) XRRFreeMonitors(monitors);
  return found;
}

}  // namespace

// Adds a monitor that covers the whole screen and has no outputs behind it. It belongs to the
// server, so it stays after this connection closes, until remove_virtual_screen_monitor deletes
// it.
Result<void> add_virtual_screen_monitor(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  Display* dpy = conn->display();
  if (!has_randr_monitors(dpy)) return Error("the X server has no RandR 1.5 monitors");
  Screen* screen = DefaultScreenOfDisplay(dpy);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  if (!monitor) return Error("out of memory");
  // Here the atom is created if missing, unlike in the lookup above.
  monitor->name = XInternAtom(dpy, kVirtualMonitorName, False);
  monitor->primary = True;
  monitor->automatic = False;
  monitor->x = 0;
  monitor->y = 0;
  monitor->width = WidthOfScreen(screen);
  monitor->height = HeightOfScreen(screen);
  // The size a 96 dpi monitor of these pixels would have.
  monitor->mwidth = static_cast<int>(monitor->width * 254 / 960);
  // In millimetres: 25.4 per inch over 96 dots is 254/960, so 1080 rows give 285 after truncation.
  monitor->mheight = static_cast<int>(monitor->height * 254 / 960);
  x11::ErrorTrap trap(dpy);
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), monitor);
  // The request has no reply, so a refusal shows up only as a protocol error; failed() syncs to
  // collect it.
  const bool failed = trap.failed();
  XRRFreeMonitors(monitor);
  if (failed) return Error("the X server refused the virtual monitor");
  return {};
}

Result<void> remove_virtual_screen_monitor(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  Display* dpy = conn->display();
  // Removing a monitor that isn't there counts as success, so this may be called twice.
  if (!virtual_monitor_listed(dpy)) return {};
  x11::ErrorTrap trap(dpy);
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, kVirtualMonitorName, False));
  if (trap.failed()) return Error("the X server kept the virtual monitor");
  return {};
}

// Answers true whenever it can't tell (no RandR, no resources), so false means that outputs were
// asked and none was in use. A virtual monitor counts as attached even though no output drives it.
Result<bool> screen_outputs_attached(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  Display* dpy = conn->display();
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return true;
  if (virtual_monitor_listed(dpy)) return true;
  // The Current variant returns what the server already knows and doesn't make it probe the
  // hardware again.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (!res) return true;
  bool attached = false;
  for (int i = 0; i < res->noutput && !attached; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (!info) continue;
    // A plugged-in output that no CRTC drives shows nothing, so both conditions are needed.
    attached = info->connection == RR_Connected && info->crtc != 0;
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return attached;
}

// ---------------------------------------------------------------------------

struct ScreenGrabber::Impl {
  // Members are destroyed after the body of ~Impl, so the cleanup there still has an open display
  // to work with.
  std::unique_ptr<x11::Connection> conn;
  ScreenRect rect;
  GrabMethod method = GrabMethod::get_image;
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;
  bool shm_attached = false;
  // -1 matches no event type, so read_events never sees damage unless setup_damage succeeded.
  int damage_event = -1;
  Damage damage = 0;
  // One server-side region, reused by each take_damage to receive the damage.
  XserverRegion parts = 0;
  bool first_wait = true;
  bool fixes = false;
  x11::LayoutEvents layout;
  bool layout_changed = false;  // read from the server, not yet taken
  bool damaged = false;         // a damage report read, its region not yet taken
  // The picture the last refresh read: the shared image, or XGetImage's own.
  XImage* get_image = nullptr;
  bool picture = false;

  // Server-side objects are freed only while the connection is alive, since no Xlib request may be
  // made after that. The local image and mapping are released either way. An Impl without a
  // connection has no shared memory to release.
  ~Impl() {
    drop_get_image();
    if (!conn) return;
    if (conn->alive()) {
      Display* dpy = conn->display();
      if (parts) XFixesDestroyRegion(dpy, parts);
      if (damage) XDamageDestroy(dpy, damage);
    }
    release_shm();  // also when the server went away: the image and the segment are this process's
  }

  void drop_get_image() {
    // XDestroyImage frees the pixels that XGetImage allocated along with the image.
    if (get_image) XDestroyImage(get_image);
    get_image = nullptr;
  }

  // Works from any stage of setup_shm, which calls it on its failure paths, because each step
  // checks what was really set up. It needs conn to be set.
  void release_shm() {
    Display* dpy = conn->display();
    if (shm_attached && conn->alive()) {
      XShmDetach(dpy, &shm);
      // Waits until the server has handled the detach before the local side is taken down.
      XSync(dpy, False);
    }
    shm_attached = false;
    if (shm_image) {
      // The pixels belong to the segment, which is unmapped below, so the image lets go of them
      // first.
      shm_image->data = nullptr;
      XDestroyImage(shm_image);
      shm_image = nullptr;
    }
    // shmat reports failure as -1, not null, so both values mean that nothing is mapped.
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm.shmaddr = nullptr;
  }

  // Sets up the shared segment; false (with the reason logged) when it can't be had.
  bool setup_shm() {
    Display* dpy = conn->display();
    if (!XShmQueryExtension(dpy)) {
      TVX_DEBUG(kX11ScreenLog, "no MIT-SHM on this display: capturing with XGetImage");
      return false;
    }
    int screen = DefaultScreen(dpy);
    // Created without pixels at first: the segment's size depends on bytes_per_line, which Xlib
    // works out here. At 32 bits per pixel, 1920x1080 gives 7680 bytes a row and 8294400 in all.
    shm_image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &shm, rect.width, rect.height);
    if (!shm_image) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_image->bytes_per_line) * rect.height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      TVX_DEBUG(kX11ScreenLog, "shmget: {}", std::strerror(errno));
      release_shm();
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      TVX_DEBUG(kX11ScreenLog, "shmat: {}", std::strerror(errno));
      shm.shmaddr = nullptr;
      release_shm();
      return false;
    }
    shm_image->data = shm.shmaddr;
    // The server writes the picture into the segment, so it needs write access.
    shm.readOnly = False;
    x11::ErrorTrap trap(dpy);
    // The status tells only that the request was sent. A server that can't map the segment, such
    // as one on another machine, answers with a protocol error, which the trap picks up after its
    // sync.
    Status ok = XShmAttach(dpy, &shm);
    if (!ok || trap.failed()) {
      TVX_DEBUG(kX11ScreenLog, "XShmAttach refused: capturing with XGetImage");
      release_shm();
      return false;
    }
    // Set only after the server has accepted, so release_shm sends no detach for a refused
    // segment.
    shm_attached = true;
    return true;
  }

  // Each early return leaves damage at 0, which makes wait_for_change report a change on every
  // pass.
  void setup_damage() {
    Display* dpy = conn->display();
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(dpy, &event_base, &error_base)) return;
    if (!fixes) return;  // the damage region is read through XFixes
    damage_event = event_base + XDamageNotify;
    // One report is sent when the damage goes from empty to non-empty, then no more until it is
    // subtracted. Whoever sees a report must therefore call take_damage, or later drawing goes
    // unannounced.
    damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
    parts = XFixesCreateRegion(dpy, nullptr, 0);
  }

  // Reads what the server sent: damage reports and layout changes.
  void read_events() {
    Display* dpy = conn->display();
    // XPending also reads what waits on the socket, so XNextEvent doesn't block here.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      // Both flags stay set until their taker clears them, so an event read on behalf of one
      // caller isn't lost to the other.
      if (ev.type == damage_event) damaged = true;
      if (layout.is_change(dpy, ev)) layout_changed = true;
    }
  }

  // Takes the accumulated damage; true when any of it lies in the rectangle.
  bool take_damage() {
    Display* dpy = conn->display();
    bool hit = false;
    read_events();
    // Cleared before the subtraction: reports read so far are covered by it, and a later one tells
    // of new drawing.
    damaged = false;
    // None as the repair region takes all the damage, moves it into parts and re-arms the report.
    // Damage outside the rectangle is dropped with it.
    XDamageSubtract(dpy, damage, None, parts);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, parts, &n);
    for (int i = 0; i < n && !hit; ++i) hit = intersects(rects[i], rect);
    if (rects) XFree(rects);
    return hit;
  }

  // Accepts one layout, 32-bit little-endian pixels with red in bits 16 to 23, and refuses others
  // rather than converting them. A pixel 0x00112233 lies in memory as 33 22 11 00, which is the
  // BGRA order of the output.
  static Result<void> copy_out(const XImage* img, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0xff00 ||
        img->blue_mask != 0xff || img->byte_order != LSBFirst) {
      return Error(fmt::format("unsupported pixel format ({} bits per pixel)", img->bits_per_pixel));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      // Source rows advance by bytes_per_line, which may exceed the width copied, while output
      // rows are packed at width * 4 bytes.
      opaque_row(reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line,
                 out + static_cast<size_t>(y) * width * 4, width);
    }
    return {};
  }

  // One row with the fourth byte set to 255 (the server leaves it as it
  // likes in a depth-24 image). The rows never overlap, which lets the
  // compiler copy many pixels an instruction.
  static void opaque_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t p;
      // memcpy asks no alignment of either buffer.
      std::memcpy(&p, src + std::size_t{x} * 4, 4);
      p |= 0xff000000u;
      std::memcpy(dst + std::size_t{x} * 4, &p, 4);
    }
  }
};

ScreenGrabber::ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ScreenGrabber::~ScreenGrabber() = default;

// Order matters: the rectangle is checked before anything is sized from it, and fixes is set
// before setup_damage reads it. When shared memory can't be had, the grabber still opens and keeps
// the XGetImage method.
Result<ScreenGrabber> ScreenGrabber::open(ScreenRect rect, const GrabberOptions& options) {
  if (rect.width == 0 || rect.height == 0) return Error("an empty monitor");
  TVX_TRY(auto conn, x11::Connection::open(options.display));
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->rect = rect;
  Display* dpy = impl->conn->display();
  Screen* s = DefaultScreenOfDisplay(dpy);
  // Reading pixels outside the root window is a protocol error, so such a rectangle is refused now
  // instead of at each refresh. The sums are 64-bit and can't overflow.
  if (rect.left < 0 || rect.top < 0 || std::int64_t{rect.left} + rect.width > WidthOfScreen(s) ||
      std::int64_t{rect.top} + rect.height > HeightOfScreen(s)) {
    return Error(fmt::format("the monitor {}x{} at ({}, {}) lies outside the screen", rect.width, rect.height,
                             rect.left, rect.top));
  }
  int event_base = 0, error_base = 0;
  impl->fixes = XFixesQueryExtension(dpy, &event_base, &error_base);
  if (options.use_shared_memory && impl->setup_shm()) impl->method = GrabMethod::shared_memory;
  impl->setup_damage();
  if (options.layout_events) impl->layout.select(dpy);
  // The damage and layout selections are in force at the server once this returns.
  XSync(dpy, False);
  return ScreenGrabber(std::move(impl));
}

GrabMethod ScreenGrabber::method() const { return impl_->method; }
ScreenRect ScreenGrabber::rect() const { return impl_->rect; }

// True means a new picture is worth reading, false that the timeout passed. The first call returns
// true at once, as no picture has been compared yet.
Result<bool> ScreenGrabber::wait_for_change(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.first_wait) {
    s.first_wait = false;
    // Damage from before the first picture is thrown away, since that picture will contain it.
    if (s.damage) s.take_damage();
    return true;
  }
  if (!s.damage) return true;  // no damage reports: every pass is a change
  if (!s.conn->alive()) return s.conn->lost_error();
  Display* dpy = s.conn->display();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    XFlush(dpy);
    s.read_events();
    // The flag is left set for take_layout_change; until that is called, further waits return true
    // immediately.
    if (s.layout_changed) return true;
    // Damage wholly outside the rectangle is consumed and the wait goes on.
    if (s.damaged && s.take_damage()) return true;
    // Worked out anew on each round, so irrelevant events don't lengthen the wait. Under a
    // millisecond left truncates to 0 and ends it; a zero timeout still looks at pending events
    // once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time that is left.
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno, "waiting for the X server");
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR))) return s.conn->lost_error();
  }
}

Result<void> ScreenGrabber::refresh() {
  Impl& s = *impl_;
  // Cleared first, so that after a failed refresh copy_picture refuses instead of handing out an
  // old picture.
  s.picture = false;
  if (!s.conn->alive()) return s.conn->lost_error();
  Display* dpy = s.conn->display();
  x11::ErrorTrap trap(dpy);
  if (s.method == GrabMethod::shared_memory) {
    // Returns after the server has filled the segment, overwriting the previous picture in place.
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), s.shm_image, s.rect.left, s.rect.top, AllPlanes) ||
        trap.failed()) {
      return Error("XShmGetImage failed");
    }
  } else {
    // XGetImage allocates a new image each time, so the last one is freed before it is replaced.
    s.drop_get_image();
    s.get_image = XGetImage(dpy, DefaultRootWindow(dpy), s.rect.left, s.rect.top, s.rect.width, s.rect.height,
                            AllPlanes, ZPixmap);
    if (!s.get_image || trap.failed()) {
      s.drop_get_image();
      return Error("XGetImage failed");
    }
  }
  s.picture = true;
  return {};
}

// Copies the top left width x height of the last picture, which may be smaller than the grabbed
// rectangle. The caller provides width * height * 4 bytes at out.
Result<void> ScreenGrabber::copy_picture(std::uint8_t* out, std::uint32_t width, std::uint32_t height) const {
  const Impl& s = *impl_;
  if (!s.picture) return Error("no picture read");
  if (width > s.rect.width || height > s.rect.height) {
    return Error(fmt::format("{}x{} is larger than the grabbed {}x{}", width, height, s.rect.width, s.rect.height));
  }
  return Impl::copy_out(s.method == GrabMethod::shared_memory ? s.shm_image : s.get_image, width, height, out);
}

Result<void> ScreenGrabber::grab(std::vector<std::uint8_t>& out) {
  // On failure this returns before out is touched.
  TVX_CHECK(refresh());
  const ScreenRect& r = impl_->rect;
  out.resize(static_cast<size_t>(r.width) * r.height * 4);
  return copy_picture(out.data(), r.width, r.height);
}

// Reads pending events itself, so it works without wait_for_change. Damage reports met on the way
// stay noted for the next wait.
bool ScreenGrabber::take_layout_change() {
  Impl& s = *impl_;
  if (!s.layout.selected() || !s.conn->alive()) return false;
  s.read_events();
  return std::exchange(s.layout_changed, false);
}

// Position and size are filled in on every call, but the pixels only when the serial differs from
// known_serial. An empty bgra with an equal serial tells the caller to keep the shape it has.
Result<CursorImage> ScreenGrabber::cursor(std::uint64_t known_serial) {
  Impl& s = *impl_;
  if (!s.conn->alive()) return s.conn->lost_error();
  if (!s.fixes) return Error("no XFixes on this display");
  Display* dpy = s.conn->display();
  XFixesCursorImage* img = XFixesGetCursorImage(dpy);
  if (!img) return Error("no pointer image");
  CursorImage out;
  out.x = img->x;
  out.y = img->y;
  out.hot_x = img->xhot;
  out.hot_y = img->yhot;
  out.width = img->width;
  out.height = img->height;
  out.serial = img->cursor_serial;
  if (out.serial != known_serial) {
    size_t n = static_cast<size_t>(img->width) * img->height;
    out.bgra.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      // ARGB with premultiplied colour, one pixel per unsigned long.
      auto p = static_cast<std::uint32_t>(img->pixels[i]);
      std::uint32_t a = p >> 24;
      // Undoes the premultiplication, rounding to nearest: with alpha 128, a stored 64 becomes (64
      // * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and has no colour to recover; a
      // colour above its alpha is capped at 255.
      auto un = [a](std::uint32_t c) -> std::uint8_t {
        if (a == 0) return 0;
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      out.bgra[i * 4 + 0] = un(p & 0xff);
      out.bgra[i * 4 + 1] = un((p >> 8) & 0xff);
      out.bgra[i * 4 + 2] = un((p >> 16) & 0xff);
      out.bgra[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
  }
  XFree(img);
  return out;
}

// ---------------------------------------------------------------------------

// The screen saver settings are display-wide, and captures may overlap: the
// holders of one display are counted, the first one saves the settings and
// turns the saver off, the last one puts them back.
namespace {

struct SavedScreenSaver {
  // Starts from 1 for real entries, as begin increments the counter before using it.
  std::uint64_t generation = 0;  // tells a display's successive savers apart
  std::unique_ptr<x11::Connection> conn;
  unsigned holders = 0;
  int timeout = 0, interval = 0, prefer_blanking = 0, allow_exposures = 0;
  bool dpms_was_on = false;
};

// The mutex guards the map, its entries and the counter, and is held through the Xlib calls on the
// saved connections.
struct ScreenSaverHolders {
  std::mutex mutex;
  std::map<std::string, SavedScreenSaver> displays;  // by display name
  std::uint64_t generations = 0;
};

// Never destroyed: an "awake" thread may still let go of its hold while the
// process exits.
ScreenSaverHolders& screen_saver_holders() {
  static auto* holders = new ScreenSaverHolders;
  return *holders;
}

// Resolves an empty name to DISPLAY, so that a caller passing nothing and one passing the same
// name share an entry.
std::string display_key(const std::string& display) {
  if (!display.empty()) return display;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? std::string(env) : std::string();
}

void restore_screen_saver(SavedScreenSaver& saved) {
  if (!saved.conn || !saved.conn->alive()) return;
  Display* dpy = saved.conn->display();
  XSetScreenSaver(dpy, saved.timeout, saved.interval, saved.prefer_blanking, saved.allow_exposures);
  // DPMS is turned on again only if begin turned it off.
  if (saved.dpms_was_on) DPMSEnable(dpy);
  XSync(dpy, False);
}

}  // namespace

struct ScreenSaverSuspend::Impl {
  std::string key;
  std::uint64_t generation = 0;

  ~Impl() {
    auto& all = screen_saver_holders();
    std::lock_guard lock(all.mutex);
    auto it = all.displays.find(key);
    // The generation is compared before the count is lowered. If holder A has generation 1 and the
    // entry was replaced with generation 2 after a lost connection, A leaves without touching the
    // new holders' count.
    if (it == all.displays.end() || it->second.generation != generation || --it->second.holders > 0) return;
    restore_screen_saver(it->second);
    all.displays.erase(it);
  }
};

ScreenSaverSuspend::ScreenSaverSuspend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenSaverSuspend::ScreenSaverSuspend(ScreenSaverSuspend&&) noexcept = default;
ScreenSaverSuspend& ScreenSaverSuspend::operator=(ScreenSaverSuspend&&) noexcept = default;
ScreenSaverSuspend::~ScreenSaverSuspend() = default;

Result<ScreenSaverSuspend> ScreenSaverSuspend::begin(const std::string& display) {
  // Declared before the lock, so when opening fails it is destroyed after the mutex is released;
  // ~Impl locks that mutex itself. Its generation is then still 0, which matches no entry.
  auto impl = std::make_unique<Impl>();
  impl->key = display_key(display);
  auto& all = screen_saver_holders();
  std::lock_guard lock(all.mutex);
  auto held = all.displays.find(impl->key);
  // A live entry is joined without reading the settings again: they now hold the suspended values,
  // and saving those would lose the user's own.
  if (held != all.displays.end() && held->second.conn && held->second.conn->alive()) {
    ++held->second.holders;
    impl->generation = held->second.generation;
    return ScreenSaverSuspend(std::move(impl));
  }
  TVX_TRY(auto conn, x11::Connection::open(display));
  SavedScreenSaver saved;
  saved.conn = std::move(conn);
  saved.holders = 1;
  saved.generation = impl->generation = ++all.generations;
  Display* dpy = saved.conn->display();
  XGetScreenSaver(dpy, &saved.timeout, &saved.interval, &saved.prefer_blanking, &saved.allow_exposures);
  // A timeout of 0 turns the saver off; the other settings are passed back unchanged.
  XSetScreenSaver(dpy, 0, saved.interval, saved.prefer_blanking, saved.allow_exposures);
  // Disabling the timeout doesn't end a saver that is already showing, so it is reset too.
  XForceScreenSaver(dpy, ScreenSaverReset);
  int event_base = 0, error_base = 0;
  if (DPMSQueryExtension(dpy, &event_base, &error_base) && DPMSCapable(dpy)) {
    CARD16 level = 0;
    BOOL on = False;
    // Display power management that was already off is left alone and not marked for restoring.
    if (DPMSInfo(dpy, &level, &on) && on) {
      saved.dpms_was_on = true;
      DPMSDisable(dpy);
    }
  }
  XSync(dpy, False);
  // A display whose connection was lost meanwhile starts over: its old
  // holders have nothing left to put back.
  all.displays[impl->key] = std::move(saved);
  return ScreenSaverSuspend(std::move(impl));
}

// In seconds, with 0 for a saver that is off, as it is during a ScreenSaverSuspend.
Result<int> screen_saver_timeout(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  int timeout = 0, interval = 0, prefer = 0, allow = 0;
  XGetScreenSaver(conn->display(), &timeout, &interval, &prefer, &allow);
  return timeout;
}

// Makes the server see pointer input by moving one pixel right and one back, with no delay
// between.
Result<void> nudge_pointer(const std::string& display) {
  TVX_TRY(auto conn, x11::Connection::open(display));
  Display* dpy = conn->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) return Error("no XTest on this display");
  XTestFakeRelativeMotionEvent(dpy, 1, 0, 0);
  XTestFakeRelativeMotionEvent(dpy, -1, 0, 0);
  // Both motions are handled by the server before the connection closes on return.
  XSync(dpy, False);
  return {};
}

}  // namespace tolvexan::os
