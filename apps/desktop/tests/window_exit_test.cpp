// A window's end as the program's exit sees it: the viewer window, run from
// this thread on a private X server with the software GL driver, leaves this
// thread no thread-local block of a module that the driver loaded. The leak
// check at exit reads such blocks of every thread still alive and misreads
// some of them; the thread that goes on to exit must hold none.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/support/xvfb.hpp"
#include "desktop/ui/viewer/window.hpp"
#include "scoped_env.hpp"

// After the program's headers: Xlib's macros (None, Bool, Status) would
// change their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvexan::desktop::ui::viewer {
namespace {

using namespace std::chrono_literals;

std::set<std::string> loaded_modules() {
  std::set<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name != nullptr ? info->dlpi_name : "");
        return 0;
      },
      &names);
  return names;
}

// A module that asks for static thread-local storage gets its block with
// each thread; the others get theirs from the heap on first use.
bool asks_static_tls(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_STATIC_TLS) != 0) return true;
    }
  }
  return false;
}

struct HeapTls {
  std::set<std::string> before;  // the modules loaded before the window
  std::vector<std::string> modules;  // loaded since, with blocks from the heap
  std::vector<std::string> held;  // those of them this thread has a block of
};

HeapTls heap_tls_since(std::set<std::string> before) {
  HeapTls found{std::move(before), {}, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        auto* f = static_cast<HeapTls*>(out);
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (info->dlpi_tls_modid == 0 || f->before.count(name) != 0 || asks_static_tls(info)) return 0;
        f->modules.push_back(name);
        // The calling thread's block of the module, or null if it has none.
        if (info->dlpi_tls_data != nullptr) f->held.push_back(name);
        return 0;
      },
      &found);
  return found;
}

// The viewer's top-level window on `dpy`, once it has drawn (its middle is
// no longer the black of a new window).
Window drawn_viewer_window(Display* dpy) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    if (XGetClassHint(dpy, children[i], &hint) == 0) continue;
    const bool viewer = hint.res_class != nullptr && std::strcmp(hint.res_class, "tolvexan-viewer") == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attrs{};
    if (!viewer || XGetWindowAttributes(dpy, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    XImage* image = XGetImage(dpy, children[i], attrs.width / 2, attrs.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    if ((XGetPixel(image, 0, 0) & 0xFFFFFF) != 0) found = children[i];
    XDestroyImage(image);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Closes the viewer's window as the window manager would, once it has drawn.
bool close_when_drawn(const std::string& display, std::chrono::steady_clock::time_point deadline) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  Window window = 0;
  while ((window = drawn_viewer_window(dpy)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the X server against the deadline
  }
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &event);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return window != 0;
}

TEST(ViewerWindowExit, TheCallingThreadHoldsNoThreadLocalBlockOfTheDriversModules) {
  std::string error;
  auto server = test::Xvfb::start(&error, "1024x768x24");
  ASSERT_TRUE(server) << error;
  testing::ScopedEnv env;
  env.set("DISPLAY", server->display());
  env.set("LIBGL_ALWAYS_SOFTWARE", "1");
  const auto before = loaded_modules();

  bool closed = false;
  std::thread closer([&] { closed = close_when_drawn(server->display(), std::chrono::steady_clock::now() + 60s); });
  Result<void> ran;
  {
    base::Runtime runtime(2);
    // Nothing listens there: the session ends at once and the window stays
    // with its ended card until it is closed.
    ran = run_viewer_window(runtime, "http://127.0.0.1:1", "token", tolvexan::viewer::CodeTarget{"123456789"}, {});
  }
  closer.join();
  ASSERT_TRUE(closed) << "the viewer's window never drew";
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();

  const HeapTls found = heap_tls_since(before);
  if (found.modules.empty()) GTEST_SKIP() << "the GL driver here loads no module with thread-local blocks of its own";
  std::string held;
  for (const auto& name : found.held) held += " " + name;
  EXPECT_EQ(held, "") << "of " << found.modules.size() << " such modules";
}

}  // namespace
}  // namespace tolvexan::desktop::ui::viewer
