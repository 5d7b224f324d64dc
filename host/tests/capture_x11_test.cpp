// The X11 capture threads and the controller against private Xvfb servers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "host/capture/pointer_shape.hpp"
#include "host/capture/screen_capture.hpp"
#include "host/capture/x11_capture.hpp"
#include "host/virtual_monitor.hpp"
#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/x11_screen.hpp"
// After gtest and the project's headers: Xlib defines macros such as None
// and Bool.
#include <X11/Xlib.h>

#include "../../tests/support/x_outputs.hpp"
#include "../../tests/support/xvfb.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;

// Each test gets its own server, which lasts as long as the returned object. On failure the reason
// is recorded here and the result is empty, so callers must check it before use.
std::optional<test::Xvfb> start_server(const std::string& screen, std::vector<std::string> extra = {}) {
  std::string error;
  auto server = test::Xvfb::start(&error, screen, 15s, extra);
  if (!server) ADD_FAILURE() << error;
  return server;
}

int run_on(const test::Xvfb& server, std::vector<std::string> argv) {
  // DISPLAY is set through env for the child process alone, so the test's own environment stays as
  // it was.
  argv.insert(argv.begin(), {"env", "DISPLAY=" + server.display()});
  return test::run_process(argv, "", 10s, false).exit_code;
}

// Draws on the root window and moves the pointer over its own X connection, apart from the one the
// capture uses.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    // XSync returns only after the server has handled the requests, so a capture started after
    // fill() sees the new colour.
    XSync(dpy_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// The picture expected of a monitor filled with one colour, the pointer drawn in.
std::vector<std::uint8_t> expected_picture(const std::string& display, std::uint32_t w, std::uint32_t h,
                                           unsigned long rgb) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // Blue comes first in memory: 0xc08040 becomes the bytes 0x40, 0x80, 0xc0 and 255.
    pixels[i] = rgb & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = (rgb >> 16) & 0xff;
    pixels[i + 3] = 255;
  }
  auto grabber = os::ScreenGrabber::open({0, 0, w, h}, {display, false});
  // A grabber that didn't open becomes a failed cursor result, so one check below handles both
  // failures.
  auto c = grabber ? grabber->cursor() : Result<os::CursorImage>(Error("no grabber"));
  if (!c) {
    ADD_FAILURE() << c.error().to_string();
    return pixels;
  }
  PointerShape shape{PointerShape::color, c->width, c->height, c->width * 4, 0, 0, c->bgra};
  // The server gives the place of the hot spot, while the shape is drawn from its top left corner.
  // With the pointer at 100 and a hot spot 4 columns in, drawing starts at column 96.
  draw_pointer_shape(pixels.data(), w, h, shape, c->x - static_cast<std::int32_t>(c->hot_x),
                     c->y - static_cast<std::int32_t>(c->hot_y));
  return pixels;
}

MonitorInfo first_monitor(const std::string& display) {
  X11MonitorEnumerator enumerator(display);
  auto list = enumerate_monitors(enumerator);
  EXPECT_FALSE(list.empty());
  // An empty list has already failed the test. The default value only keeps front() from being
  // called on it.
  return list.empty() ? MonitorInfo{} : list.front();
}

struct DxgiCase {
  const char* name;
  std::vector<std::string> server_args;
  // The name of the method in use, which the spawn call returns next to the guard.
  const char* label;
};

class DxgiCaptureTest : public ::testing::TestWithParam<DxgiCase> {};

TEST_P(DxgiCaptureTest, PublishesTheScreenWithThePointerDrawnIn) {
  auto server = start_server("640x480x24", GetParam().server_args);
  ASSERT_TRUE(server);
  Painter painter(server->display());
  painter.fill(0, 0, 640, 480, 0xc08040);
  painter.warp(100, 120);
  // Made after the warp, since it asks the server for the pointer's current shape and place.
  auto expected = expected_picture(server->display(), 640, 480, 0xc08040);

  auto frames = std::make_shared<FrameSlot>();
  X11CaptureOptions options{server->display(), 300ms, 10s, true};
  auto started = spawn_dxgi_capture(first_monitor(server->display()), frames, options);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->second, GetParam().label);
  auto frame = frames->take_newer(0, 5s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 640u);
  ASSERT_EQ(frame->height, 480u);
  EXPECT_TRUE(frame->pixels == expected) << "the frame differs from the drawn picture";

  // A change on the screen comes as a newer frame.
  painter.fill(0, 0, 640, 480, 0x102030);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  SharedFrame newer = frame;
  // Watches the blue byte of the pixel at column 600, row 400, far from the pointer at (100, 120).
  // It goes from 0x40 to 0x30, and frames taken before the second fill are passed over.
  while (std::chrono::steady_clock::now() < deadline && newer->pixels[(400 * 640 + 600) * 4] != 0x30) {
    newer = frames->take_newer(newer->sequence, 1s);
    // take_newer() gives null when its time runs out. Falling back to the latest frame keeps the
    // pointer valid for the loop condition.
    if (!newer) newer = frames->latest();
  }
  EXPECT_EQ(newer->pixels[(400 * 640 + 600) * 4], 0x30);
  started->first.release();  // stops and joins
}

// The second server runs without the MIT-SHM extension, so the capture can't share memory with it
// and must report its other method, still with the same picture.
INSTANTIATE_TEST_SUITE_P(Servers, DxgiCaptureTest,
                         ::testing::Values(DxgiCase{"WithShm", {}, "desktop duplication"},
                                           DxgiCase{"WithoutShm", {"-extension", "MIT-SHM"}, "GDI"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsCapture, PublishesOnChangesAndStopsPromptly) {
  auto server = start_server("320x240x24");
  ASSERT_TRUE(server);
  Painter painter(server->display());
  painter.fill(0, 0, 320, 240, 0x00ff00);
  auto frames = std::make_shared<FrameSlot>();
  auto guard = spawn_windows_capture(first_monitor(server->display()), frames, {server->display()});
  ASSERT_TRUE(guard) << guard.error().to_string();
  auto first = frames->take_newer(0, 5s);  // the first frame comes at the start
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixels[1], 0xff);
  painter.fill(0, 0, 320, 240, 0x0000ff);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  SharedFrame newer = first;
  // Column 300, row 200: its blue byte is 0 in the green picture and 0xff in the blue one. A frame
  // from before the second fill may come first, hence the loop.
  while (std::chrono::steady_clock::now() < deadline && newer->pixels[(200 * 320 + 300) * 4] != 0xff) {
    // Replaces newer only when a frame came, so it is never null and its sequence only rises.
    if (auto f = frames->take_newer(newer->sequence, 1s)) newer = f;
  }
  EXPECT_EQ(newer->pixels[(200 * 320 + 300) * 4], 0xff);
  guard->release();
}

// X servers send no damage when only the pointer moves: the capture follows
// the pointer itself, so its moves make frames with the pointer drawn where
// it went, and a still screen with a still pointer sends nothing.
TEST(WindowsCapture, APointerThatOnlyMovesMakesFrames) {
  auto server = start_server("320x240x24");
  ASSERT_TRUE(server);
  Painter painter(server->display());
  painter.fill(0, 0, 320, 240, 0x406080);
  painter.warp(40, 40);
  auto frames = std::make_shared<FrameSlot>();
  auto guard = spawn_windows_capture(first_monitor(server->display()), frames, {server->display()});
  ASSERT_TRUE(guard) << guard.error().to_string();
  auto first = frames->take_newer(0, 5s);
  ASSERT_TRUE(first);
  // Without this check a capture that publishes all the time would pass the moves below too.
  EXPECT_FALSE(frames->take_newer(first->sequence, 1500ms)) << "a still screen published a frame";

  // Moves alone, nothing drawn: each gives a frame. How many frames a second they make is the capture
  // benchmark's to show.
  SharedFrame moved = frames->latest();
  for (int i = 1; i <= 5; ++i) {
    painter.warp(40 + 36 * i, 40 + 24 * i);
    auto next = frames->take_newer(moved->sequence, 5s);
    ASSERT_TRUE(next) << "no frame after move " << i;
    moved = next;
  }

  // The last frame shows the pointer at its last place (220, 160).
  auto expected = expected_picture(server->display(), 320, 240, 0x406080);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  SharedFrame last = frames->latest();
  // The whole picture is compared, so a pointer left behind at an earlier place fails as well. Up
  // to 3 s are allowed for a frame that matches.
  while (std::chrono::steady_clock::now() < deadline && last->pixels != expected) {
    if (auto f = frames->take_newer(last->sequence, 500ms)) last = f;
  }
  EXPECT_TRUE(last->pixels == expected) << "the pointer is not drawn at its new place";
  // Guards against an expected picture without a visible pointer, which would equal the first
  // frame and prove nothing.
  EXPECT_NE(last->pixels, first->pixels);
  guard->release();
}

TEST(WindowsCapture, FollowsASizeChangeOfItsMonitor) {
  auto server = start_server("1280x720x24");
  ASSERT_TRUE(server);
  // The form is width/mm x height/mm + left + top, so this is a 640x720 monitor whose left edge is
  // at column 640. "none" ties it to no output.
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "RIGHT", "640/170x720/190+640+0", "none"}), 0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--output", "screen", "--primary"}), 0);
  X11MonitorEnumerator enumerator(server->display());
  auto list = enumerate_monitors(enumerator);
  ASSERT_EQ(list.size(), 2u);
  auto frames = std::make_shared<FrameSlot>();
  // The second entry is RIGHT, as the primary monitor is listed first.
  auto guard = spawn_windows_capture(list[1], frames, {server->display()});
  ASSERT_TRUE(guard) << guard.error().to_string();
  auto first = frames->take_newer(0, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 640u);
  // Deleted and then made again under the same name, so for a moment the monitor doesn't exist.
  // The capture must get over that gap and go on at the new size.
  ASSERT_EQ(run_on(*server, {"xrandr", "--delmonitor", "RIGHT"}), 0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "RIGHT", "320/85x360/95+640+0", "none"}), 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  SharedFrame last = first;
  while (std::chrono::steady_clock::now() < deadline && last->width != 320u) {
    if (auto f = frames->take_newer(last->sequence, 1s)) last = f;
  }
  EXPECT_EQ(last->width, 320u);
  EXPECT_EQ(last->height, 360u);
  guard->release();
}

// The whole screen changes its size under a running capture, as a display
// setting, a docked laptop or a resized virtual machine window makes it
// (xrandr -s): the shared image is made anew and the next frames come at the
// new size, smaller and larger again, whichever backend captures.
struct ResizeCase {
  const char* name;
  bool dxgi;
};

class ScreenResizeTest : public ::testing::TestWithParam<ResizeCase> {};

// Runs the same steps for both backends. Only frame sizes are checked here, not their content.
TEST_P(ScreenResizeTest, FramesFollowTheScreensNewSize) {
  // Xvfb can be set to sizes no larger than the one it started with.
  auto server = start_server("1280x800x24");
  ASSERT_TRUE(server);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{640, 480}, {1024, 768}, {1280, 800}};
  for (auto [w, h] : sizes) {
    // A new mode of this size isn't needed, but the size stays in the list because the last step
    // switches back to it.
    if (w == 1280) continue;  // the server's own mode
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    // After the name and the clock come four horizontal and four vertical timings, each group
    // rising from the visible size to the total. For 640x480 these are 640 688 720 800 and 480 483
    // 488 510.
    ASSERT_EQ(run_on(*server, {"xrandr", "--newmode", name, "50.00", std::to_string(w), std::to_string(w + 48),
                               std::to_string(w + 80), std::to_string(w + 160), std::to_string(h),
                               std::to_string(h + 3), std::to_string(h + 8), std::to_string(h + 30)}),
              0);
    ASSERT_EQ(run_on(*server, {"xrandr", "--addmode", "screen", name}), 0);
  }
  Painter painter(server->display());
  painter.fill(0, 0, 1280, 800, 0x406080);
  auto frames = std::make_shared<FrameSlot>();
  // Starts as an error so that both branches can assign to it and one check below covers them.
  Result<CaptureGuard> guard = Error("not started");
  if (GetParam().dxgi) {
    auto started = spawn_dxgi_capture(first_monitor(server->display()), frames, {server->display()});
    // This backend returns a pair of guard and label, and only the guard is kept. It must be kept,
    // since the capture lasts no longer than its guard.
    if (started) guard = std::move(started->first);
    else guard = std::move(started).error();
  } else {
    guard = spawn_windows_capture(first_monitor(server->display()), frames, {server->display()});
  }
  ASSERT_TRUE(guard) << guard.error().to_string();
  auto last = frames->take_newer(0, 5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->width, 1280u);
  for (auto [w, h] : sizes) {
    ASSERT_EQ(run_on(*server, {"xrandr", "-s", std::to_string(w) + "x" + std::to_string(h)}), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Frames of the previous size may still arrive after xrandr has returned, so they are skipped
    // until both sides match or 10 s have passed.
    while (std::chrono::steady_clock::now() < deadline && (last->width != w || last->height != h)) {
      if (auto f = frames->take_newer(last->sequence, 500ms)) last = f;
    }
    EXPECT_EQ(last->width, w) << "after xrandr -s " << w << "x" << h;
    EXPECT_EQ(last->height, h);
  }
  guard->release();
}

INSTANTIATE_TEST_SUITE_P(Backends, ScreenResizeTest,
                         ::testing::Values(ResizeCase{"capture_dxgi", true}, ResizeCase{"capture_windows", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A computer without a monitor: the capture switches the virtual monitor on
// and captures it; when the capture stops, the monitor goes again.
TEST(ScreenCaptureOnX11, CapturesTheVirtualMonitorWhenNoneIsAttached) {
  auto server = start_server("640x480x24");
  ASSERT_TRUE(server);
  // With the outputs off the server has no monitor to list, which is the state that makes the
  // capture ask for the virtual one.
  ASSERT_TRUE(test::switch_outputs_off(server->display()));
  Painter painter(server->display());
  painter.fill(0, 0, 640, 480, 0x00ff00);
  char tmpl[] = "/tmp/tolvexan-vm-capture-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  // Both variables are set before the capture starts and removed only after the last look at the
  // virtual monitor, so each of those calls sees this server and this root.
  setenv("TOLVEXAN_SYSTEM_ROOT", root.c_str(), 1);
  setenv("DISPLAY", server->display().c_str(), 1);
  // Written under the same root that the variable above names, so the device is in place before
  // start() looks for a monitor.
  ASSERT_TRUE(os::DeviceStore(root).add_device({"ROOT\\TOLVEXAN_VDD\\0000", {"Root\\KelVDD"}, 22, "oem7.inf", ""}));
  // A short delay, so that the monitor goes off well within the 5 s allowed after the capture has
  // ended.
  set_virtual_monitor_off_delay(100ms);
  {
    ScreenCapture capture(CaptureSource::screen(), system_capture_platform({server->display()}));
    capture.set_allow_virtual_monitor(true);
    const auto asked = std::chrono::steady_clock::now();
    auto started = capture.start();
    ASSERT_TRUE(started) << started.error().to_string();
    // Real time counts here, unlike with the scripted platform, so this limits how long a user
    // without a monitor would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    ASSERT_EQ(capture.monitors().size(), 1u);
    EXPECT_EQ(capture.current_monitor()->name, "Main display");
    EXPECT_EQ(capture.current_monitor()->width, 640u);
    auto frame = capture.frames()->take_newer(0, 5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_EQ(frame->pixels[(300 * 640 + 300) * 4 + 1], 0xff);  // green
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The monitor isn't off at once when the capture is destroyed, as the delay has to pass first,
  // so its state is polled.
  while (std::chrono::steady_clock::now() < deadline && virtual_monitor_state().tag != VirtualMonitorState::Off) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Off);
  auto left = os::list_screen_monitors(server->display());
  ASSERT_TRUE(left);
  // Asks the server itself, so the test doesn't rest on the recorded state alone.
  EXPECT_TRUE(left->empty());
  unsetenv("DISPLAY");
  unsetenv("TOLVEXAN_SYSTEM_ROOT");
  std::filesystem::remove_all(root);
}

TEST(X11Monitors, SetMonitorsComeInTheCaptureOrderAndNames) {
  auto server = start_server("1280x720x24");
  ASSERT_TRUE(server);
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "RIGHT", "640/170x720/190+640+0", "none"}), 0);
  // LEFT is made after RIGHT but has to come before it in the list, so the order of creation can't
  // be what decides.
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "LEFT", "640/170x720/190+0+0", "none"}), 0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--output", "screen", "--primary"}), 0);
  X11MonitorEnumerator enumerator(server->display());
  auto list = enumerate_monitors(enumerator);
  ASSERT_EQ(list.size(), 3u);
  // The primary monitor comes first although LEFT also starts at column 0. Names follow the place
  // in the list, not the names given to xrandr.
  EXPECT_EQ(list[0].name, "Main display");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[0].width, 1280u);
  EXPECT_EQ(list[1].name, "Display 2");
  EXPECT_EQ(list[1].left, 0);
  EXPECT_EQ(list[1].width, 640u);
  EXPECT_EQ(list[2].name, "Display 3");
  EXPECT_EQ(list[2].left, 640);
}

TEST(ScreenCaptureOnX11, SwitchesToAnotherDisplayAndBack) {
  auto server = start_server("1280x720x24");
  ASSERT_TRUE(server);
  ASSERT_EQ(run_on(*server, {"xrandr", "--setmonitor", "RIGHT", "640/170x720/190+640+0", "none"}), 0);
  ASSERT_EQ(run_on(*server, {"xrandr", "--output", "screen", "--primary"}), 0);
  Painter painter(server->display());
  // Two colours split the screen at column 640, so a pixel tells which half a frame was taken
  // from.
  painter.fill(0, 0, 640, 720, 0xff0000);
  painter.fill(640, 0, 640, 720, 0x0000ff);
  // Keeps the pointer away from the pixel checked below.
  painter.warp(5, 5);

  // Set before the capture is made and started, so that it applies to each source this capture
  // starts.
  setenv("TOLVEXAN_CAPTURE", "dxgi", 1);
  ScreenCapture capture(CaptureSource::screen(), system_capture_platform({server->display()}));
  ASSERT_TRUE(capture.start());
  ASSERT_EQ(capture.monitors().size(), 2u);
  EXPECT_EQ(capture.current_monitor()->name, "Main display");
  auto whole = capture.frames()->take_newer(0, 5s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 1280u);

  auto right = capture.select_display(capture.monitors()[1].id);
  ASSERT_TRUE(right) << right.error().to_string();
  EXPECT_EQ(right->name, "Display 2");
  // The sequence goes on across the switch: the new source publishes into the same slot with
  // higher numbers, so a reader need not start again from 0.
  auto frame = capture.frames()->take_newer(whole->sequence, 5s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640u);
  // Column 300 of this frame is column 940 of the screen, in the blue half. A capture that ignored
  // the monitor's left edge would read column 300 of the screen, which is red, and fail both
  // checks.
  EXPECT_EQ(frame->pixels[(300 * 640 + 300) * 4], 0xff);  // blue
  EXPECT_EQ(frame->pixels[(300 * 640 + 300) * 4 + 2], 0x00);

  auto gone = capture.select_display(12345);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no display 12345");
  // Removed again because the environment belongs to the whole process and would reach the tests
  // that run after this one.
  unsetenv("TOLVEXAN_CAPTURE");
}

}  // namespace
}  // namespace tolvexan::host
