#include <gtest/gtest.h>
// After gtest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tolvexan/os/x11_screen.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <optional>
#include <thread>

#include "../../tests/support/xvfb.hpp"

namespace tolvexan::os {
namespace {

using test::Xvfb;

std::optional<Xvfb> start_server(int width, int height, std::vector<std::string> extra = {}) {
  std::string error;
  auto server = Xvfb::start(&error, std::to_string(width) + "x" + std::to_string(height) + "x24",
                            std::chrono::seconds(15), extra);
  if (!server) ADD_FAILURE() << error;
  return server;
}

// Runs an X client against the server; its exit code.
int run_on(const Xvfb& server, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "DISPLAY=" + server.display()});
  return test::run_process(argv, "", std::chrono::seconds(10), false).exit_code;
}
using namespace std::chrono_literals;

// A client connection of the test that draws on the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Fills the rectangle with a pattern that differs in every pixel and channel;
  // returns the expected B, G, R, A bytes.
  std::vector<std::uint8_t> draw_pattern(int left, int top, unsigned w, unsigned h) {
    std::vector<std::uint8_t> expected(static_cast<size_t>(w) * h * 4);
    int screen = DefaultScreen(dpy_);
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        std::uint8_t b = static_cast<std::uint8_t>(x * 7 + y), g = static_cast<std::uint8_t>(y * 5 + 3),
                     r = static_cast<std::uint8_t>(x ^ y ^ 0x5a);
        XPutPixel(img, static_cast<int>(x), static_cast<int>(y),
                  (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b);
        std::uint8_t* e = &expected[(static_cast<size_t>(y) * w + x) * 4];
        e[0] = b;
        e[1] = g;
        e[2] = r;
        e[3] = 255;
      }
    }
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XPutImage(dpy_, DefaultRootWindow(dpy_), gc, img, 0, 0, left, top, w, h);
    XFreeGC(dpy_, gc);
    XDestroyImage(img);
    XSync(dpy_, False);
    return expected;
  }

  void fill(int left, int top, unsigned w, unsigned h, unsigned long pixel) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, pixel);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, left, top, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  void warp(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  std::pair<int, int> pointer() {
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

 private:
  Display* dpy_;
};

struct GrabCase {
  const char* name;
  std::vector<std::string> server_args;
  bool use_shared_memory;
  GrabMethod expected;
};

class GrabTest : public ::testing::TestWithParam<GrabCase> {};

TEST_P(GrabTest, CapturesTheDrawnPicturePixelForPixel) {
  auto server = start_server(640, 480, GetParam().server_args);
  ASSERT_TRUE(server) << "Xvfb did not start";
  Painter painter(server->display());
  ASSERT_TRUE(painter.ok());
  auto expected = painter.draw_pattern(10, 20, 64, 48);

  GrabberOptions options{server->display(), GetParam().use_shared_memory};
  auto grabber = ScreenGrabber::open({10, 20, 64, 48}, options);
  ASSERT_TRUE(grabber) << grabber.error().to_string();
  EXPECT_EQ(grabber->method(), GetParam().expected);
  std::vector<std::uint8_t> pixels;
  auto r = grabber->grab(pixels);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(pixels.size(), expected.size());
  EXPECT_EQ(std::memcmp(pixels.data(), expected.data(), expected.size()), 0);

  // A second grab sees what was drawn since.
  painter.fill(10, 20, 64, 48, 0x123456);
  ASSERT_TRUE(grabber->grab(pixels));
  EXPECT_EQ(pixels[0], 0x56);
  EXPECT_EQ(pixels[1], 0x34);
  EXPECT_EQ(pixels[2], 0x12);
  EXPECT_EQ(pixels[3], 0xff);
}

TEST_P(GrabTest, KeepsTheLastPictureReadUntilTheNextRefresh) {
  auto server = start_server(640, 480, GetParam().server_args);
  ASSERT_TRUE(server) << "Xvfb did not start";
  Painter painter(server->display());
  ASSERT_TRUE(painter.ok());
  auto expected = painter.draw_pattern(10, 20, 64, 48);

  auto grabber = ScreenGrabber::open({10, 20, 64, 48}, {server->display(), GetParam().use_shared_memory});
  ASSERT_TRUE(grabber) << grabber.error().to_string();
  std::vector<std::uint8_t> part(63 * 47 * 4);
  EXPECT_FALSE(grabber->copy_picture(part.data(), 63, 47));  // nothing read yet
  ASSERT_TRUE(grabber->refresh());
  painter.fill(10, 20, 64, 48, 0x123456);  // drawn after the read: not in the picture

  // The top-left 63 x 47, tightly packed: the rows of the pattern, cut short.
  auto copied = grabber->copy_picture(part.data(), 63, 47);
  ASSERT_TRUE(copied) << copied.error().to_string();
  for (std::size_t row = 0; row < 47; ++row) {
    ASSERT_EQ(std::memcmp(part.data() + row * 63 * 4, expected.data() + row * 64 * 4, 63 * 4), 0) << row;
  }
  std::vector<std::uint8_t> larger(65 * 48 * 4);
  EXPECT_FALSE(grabber->copy_picture(larger.data(), 65, 48));

  ASSERT_TRUE(grabber->refresh());
  ASSERT_TRUE(grabber->copy_picture(part.data(), 63, 47));
  EXPECT_EQ(part[0], 0x56);
  EXPECT_EQ(part[2], 0x12);
  EXPECT_EQ(part[3], 0xff);
}

INSTANTIATE_TEST_SUITE_P(Methods, GrabTest,
                         ::testing::Values(GrabCase{"SharedMemory", {}, true, GrabMethod::shared_memory},
                                           GrabCase{"GetImage", {}, false, GrabMethod::get_image},
                                           GrabCase{"NoShmOnTheServer", {"-extension", "MIT-SHM"}, true,
                                                    GrabMethod::get_image}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenGrabber, RefusesEmptyAndOutsideRectangles) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  auto empty = ScreenGrabber::open({0, 0, 0, 10}, {server->display()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "an empty monitor");
  EXPECT_FALSE(ScreenGrabber::open({300, 0, 64, 64}, {server->display()}));
  EXPECT_FALSE(ScreenGrabber::open({0, 0, 8, 8}, {":-1"}));
}

TEST(ScreenGrabber, WaitsForDrawingInsideItsRectangle) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  Painter painter(server->display());
  auto grabber = ScreenGrabber::open({0, 0, 100, 100}, {server->display()});
  ASSERT_TRUE(grabber);
  auto first = grabber->wait_for_change(0ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // the first picture is always wanted
  auto quiet = grabber->wait_for_change(50ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);

  painter.fill(200, 150, 20, 20, 0xff0000);  // outside
  auto outside = grabber->wait_for_change(50ms);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);

  painter.fill(10, 10, 5, 5, 0x00ff00);
  auto inside = grabber->wait_for_change(5000ms);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside);
}

TEST(ScreenGrabber, ReportsThePointerShapeAndPosition) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  Painter painter(server->display());
  painter.warp(100, 50);
  auto grabber = ScreenGrabber::open({0, 0, 320, 240}, {server->display()});
  ASSERT_TRUE(grabber);
  auto cursor = grabber->cursor();
  ASSERT_TRUE(cursor) << cursor.error().to_string();
  EXPECT_EQ(cursor->x, 100);
  EXPECT_EQ(cursor->y, 50);
  ASSERT_GT(cursor->width, 0u);
  EXPECT_EQ(cursor->bgra.size(), size_t{cursor->width} * cursor->height * 4);
  // The same serial again: no pixels copied.
  auto again = grabber->cursor(cursor->serial);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->bgra.empty());
}

TEST(X11Monitors, ListsSetMonitorsWithTheirRectangles) {
  auto server = start_server(1280, 720);
  ASSERT_TRUE(server);
  auto initial = list_screen_monitors(server->display());
  ASSERT_TRUE(initial) << initial.error().to_string();
  ASSERT_EQ(initial->size(), 1u);
  EXPECT_EQ((*initial)[0].right, 1280);
  EXPECT_EQ((*initial)[0].bottom, 720);

  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "LEFT", "640/170x720/190+0+0", "none"}), 0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "RIGHT", "640/170x720/190+640+0", "none"}), 0);
  auto after = list_screen_monitors(server->display());
  ASSERT_TRUE(after);
  std::vector<std::string> names;
  for (auto& m : *after) names.push_back(m.name);
  ASSERT_GE(after->size(), 2u);
  auto find = [&](const std::string& name) {
    for (auto& m : *after) {
      if (m.name == name) return m;
    }
    return ScreenMonitor{};
  };
  auto right = find("RIGHT");
  EXPECT_EQ(right.left, 640);
  EXPECT_EQ(right.right, 1280);
  EXPECT_EQ(right.bottom, 720);
  EXPECT_NE(right.id, find("LEFT").id);
  // Ids survive a new listing.
  auto again = list_screen_monitors(server->display());
  ASSERT_TRUE(again);
  for (auto& m : *again) {
    if (m.name == "RIGHT") {
      EXPECT_EQ(m.id, right.id);
    }
  }

  auto attached = screen_outputs_attached(server->display());
  ASSERT_TRUE(attached);
  EXPECT_TRUE(*attached);
}

// The screen's layout changes as people make them, with xrandr: a new size
// (a mode set on the output), a monitor added and one taken away. Each wakes
// the watcher; a quiet screen does not, and an interrupt ends its wait.
TEST(ScreenLayoutWatcher, WakesOnResizesAndMonitorsAndOnlyThen) {
  auto server = start_server(1280, 720);
  ASSERT_TRUE(server);
  ASSERT_EQ(run_on(*server, {"xrandr", "--newmode", "640x480", "25.00", "640", "688", "720", "800", "480", "483",
                             "488", "510"}),
            0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--addmode", "screen", "640x480"}), 0);
  auto watcher = ScreenLayoutWatcher::open(server->display());
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  auto quiet = watcher->wait(300ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet) << "a change of a screen that nobody changed";

  const std::vector<std::vector<std::string>> changes = {
      {"xrandr", "-s", "640x480"},
      {"xrandr", "-s", "1280x720"},
      {"xrandr", "--setmonitor", "SIDE", "320/85x240/64+640+0", "none"},
      {"xrandr", "--delmonitor", "SIDE"},
  };
  for (const auto& change : changes) {
    ASSERT_EQ(run_on(*server, change), 0) << change[1];
    auto woke = watcher->wait(10s);
    ASSERT_TRUE(woke) << woke.error().to_string();
    EXPECT_TRUE(*woke) << "no change seen after " << change[1];
    // xrandr has ended, so every event of its change has been sent: what is
    // left of them is taken before the next change.
    for (auto more = watcher->wait(0ms); more && *more; more = watcher->wait(0ms)) {
    }
  }

  std::thread stopper([&] { watcher->interrupt(); });
  const auto asked = std::chrono::steady_clock::now();
  auto interrupted = watcher->wait(30s);
  stopper.join();
  ASSERT_TRUE(interrupted);
  EXPECT_FALSE(*interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

TEST(ScreenSaver, IsSuspendedWhileHeldAndRestoredAfter) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  ASSERT_EQ(run_on(*server, {"xset", "s", "300"}), 0);
  {
    auto hold = ScreenSaverSuspend::begin(server->display());
    ASSERT_TRUE(hold) << hold.error().to_string();
    EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 0);
  }
  EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 300);
}

// Two captures overlap: the first one's end leaves the saver off for the
// second, and the end of the last one puts the setting found back.
TEST(ScreenSaver, OverlappingHoldersRestoreOnceTheLastLetsGo) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  ASSERT_EQ(run_on(*server, {"xset", "s", "300"}), 0);
  std::optional<ScreenSaverSuspend> first;
  std::optional<ScreenSaverSuspend> second;
  {
    auto a = ScreenSaverSuspend::begin(server->display());
    ASSERT_TRUE(a) << a.error().to_string();
    first.emplace(std::move(*a));
  }
  {
    auto b = ScreenSaverSuspend::begin(server->display());
    ASSERT_TRUE(b) << b.error().to_string();
    second.emplace(std::move(*b));
  }
  EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 0);
  first.reset();
  EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 0);
  second.reset();
  EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 300);
  // A later capture saves afresh.
  {
    auto again = ScreenSaverSuspend::begin(server->display());
    ASSERT_TRUE(again);
    EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 0);
  }
  EXPECT_EQ(screen_saver_timeout(server->display()).value_or(-1), 300);
}

TEST(Nudge, LeavesThePointerWhereItWas) {
  auto server = start_server(320, 240);
  ASSERT_TRUE(server);
  Painter painter(server->display());
  painter.warp(40, 30);
  ASSERT_TRUE(nudge_pointer(server->display()));
  EXPECT_EQ(painter.pointer(), std::make_pair(40, 30));
}

// An X server that ends just after it took a client in: it answers the
// client's setup and closes the connection, so the requests the client
// makes while it opens the display meet a closed socket.
class ServerThatEndsOnOpen {
 public:
  // Listens on the abstract socket of the first free display number from 600.
  ServerThatEndsOnOpen() {
    for (int n = 600; n < 700 && listener_ < 0; ++n) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ServerThatEndsOnOpen() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  const std::string& display() const { return display_; }
  int clients() const { return clients_; }

 private:
  static bool read_all(int fd, void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  template <typename T>
  static void put(std::vector<std::uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // A setup answer with one 320x240 screen of depth 24 (little-endian, as
  // the client asks on this machine).
  static std::vector<std::uint8_t> setup_answer() {
    const std::string vendor = "test";
    std::vector<std::uint8_t> body;
    put<std::uint32_t>(body, 1);           // release
    put<std::uint32_t>(body, 0x00200000);  // resource id base
    put<std::uint32_t>(body, 0x001fffff);  // resource id mask
    put<std::uint32_t>(body, 0);           // motion buffer
    put<std::uint16_t>(body, static_cast<std::uint16_t>(vendor.size()));
    put<std::uint16_t>(body, 65535);  // maximum request length
    for (std::uint8_t b : {1, 1, 0, 0, 32, 32, 8, 255}) body.push_back(b);  // screens, formats, orders, units, keycodes
    put<std::uint32_t>(body, 0);
    body.insert(body.end(), vendor.begin(), vendor.end());
    for (std::uint8_t b : {24, 32, 32, 0, 0, 0, 0, 0}) body.push_back(b);  // the pixmap format
    put<std::uint32_t>(body, 0x100);       // root
    put<std::uint32_t>(body, 0x20);        // colormap
    put<std::uint32_t>(body, 0xffffff);    // white
    put<std::uint32_t>(body, 0);           // black
    put<std::uint32_t>(body, 0);           // input masks
    for (std::uint16_t v : {320, 240, 85, 64, 1, 1}) put<std::uint16_t>(body, v);
    put<std::uint32_t>(body, 0x21);  // root visual
    for (std::uint8_t b : {0, 0, 24, 1}) body.push_back(b);  // backing, save unders, depth, depths
    for (std::uint8_t b : {24, 0}) body.push_back(b);
    put<std::uint16_t>(body, 1);
    put<std::uint32_t>(body, 0);
    put<std::uint32_t>(body, 0x21);
    for (std::uint8_t b : {4, 8}) body.push_back(b);  // TrueColor, 8 bits
    put<std::uint16_t>(body, 256);
    for (std::uint32_t m : {0xff0000u, 0x00ff00u, 0x0000ffu, 0u}) put<std::uint32_t>(body, m);
    std::vector<std::uint8_t> out = {1, 0};
    put<std::uint16_t>(out, 11);
    put<std::uint16_t>(out, 0);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(body.size() / 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  void serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++clients_;
      std::uint8_t head[12];
      if (read_all(client, head, sizeof head)) {
        auto pad = [](size_t n) { return (n + 3) & ~size_t{3}; };
        const size_t name = head[6] | (head[7] << 8), data = head[8] | (head[9] << 8);
        std::vector<std::uint8_t> auth(pad(name) + pad(data));
        if (auth.empty() || read_all(client, auth.data(), auth.size())) {
          const auto answer = setup_answer();
          (void)!::write(client, answer.data(), answer.size());
        }
      }
      ::close(client);  // and the server is gone
    }
  }

  int listener_ = -1;
  std::string display_;
  std::thread thread_;
  std::atomic<int> clients_{0};
};

// A server that ends while a connection to it is being opened fails that
// open, as any display that can't be opened: the process goes on.
TEST(X11ServerLoss, ServerEndingWhileAConnectionOpensFailsTheOpen) {
  ServerThatEndsOnOpen server;
  ASSERT_FALSE(server.display().empty()) << "no free display number";
  for (int i = 0; i < 3; ++i) {
    auto monitors = list_screen_monitors(server.display());
    ASSERT_FALSE(monitors.ok());
    EXPECT_EQ(monitors.error().to_string(), "could not open the X display " + server.display());
  }
  EXPECT_EQ(server.clients(), 3);
}

}  // namespace
}  // namespace tolvexan::os
