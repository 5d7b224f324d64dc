/*
 * Tests a tray icon and its menu against a private X server, with the test itself playing the
 * notification area. The fixture's own connection owns the tray selection, receives dock requests,
 * sends made-up clicks and reads window properties back, while the icon acts on them when
 * dispatched. Both sides run on one thread, so a test that waits for a reaction has to keep
 * dispatching the icon. The server must be up and DISPLAY set before an icon is created, and the
 * selection must have an owner first unless the icon is told to wait.
 */
#include <gtest/gtest.h>
// After gtest: Xlib defines macros that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/xvfb.hpp"
#include "tolvexan/os/tray.hpp"

namespace tolvexan::os {
namespace {

using test::Xvfb;

// One opaque colour, 36 x 36 x 4 = 5184 bytes. The result is unwrapped unchecked, so the size has
// to be one that from_rgba accepts.
TrayImage square(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 36 * 36; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
  return std::move(TrayImage::from_rgba(std::move(rgba), 36, 36)).value();
}

// A bare notification area: it owns the tray selection and records the
// dock requests that reach it.
class TrayTest : public ::testing::Test {
 protected:
  // DISPLAY is set for the whole process, as the icon is given no display name and opens a
  // connection of its own.
  void SetUp() override {
    std::string error;
    server_ = Xvfb::start(&error, "640x480x24");
    ASSERT_TRUE(server_) << error;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    selection_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
  }
  void TearDown() override {
    // A test's handler may hold references to its locals, which are gone by now, so it is dropped
    // before anything else.
    set_menu_event_handler({});
    // Runs even when SetUp failed half way, hence the null check. The connection closes before the
    // server stops, because Xlib ends the process when it finds its server gone.
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    server_.reset();
    ::unsetenv("DISPLAY");
  }

  // The window is never mapped; it is there to hold the selection and be an address. A client
  // message sent to it with an empty event mask goes to the client that created it, so dock
  // requests arrive on dpy_. Destroying the window also gives up the selection.
  Window own_selection() {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XSetSelectionOwner(dpy_, selection_, w, CurrentTime);
    XSync(dpy_, False);
    return w;
  }

  // Taking the selection does not tell waiting clients. By the ICCCM convention the new owner
  // sends MANAGER to the root window, with the time, the selection and its window; clients that
  // selected structure events there receive it.
  void announce(Window manager) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = DefaultRootWindow(dpy_);
    ev.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection_);
    ev.xclient.data.l[2] = static_cast<long>(manager);
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, StructureNotifyMask, &ev);
    XSync(dpy_, False);
  }

  // The window of the next dock request within a few seconds, or none.
  std::optional<Window> next_dock_request() {
    // The icon is not dispatched here, so this suits a request that create() has already sent.
    // Other events read on the way are thrown away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // In a tray opcode message, l[1] is the opcode, where 0 asks for docking, and l[2] is the
        // window to dock.
        if (ev.type == ClientMessage && ev.xclient.message_type == opcode_ && ev.xclient.data.l[1] == 0) {
          return static_cast<Window>(ev.xclient.data.l[2]);
        }
      }
      XSync(dpy_, False);
    }
    return std::nullopt;
  }

  // Gives an empty string when the property is missing or not UTF8_STRING. The length limit counts
  // 32-bit units, so 1024 reads up to 4096 bytes.
  std::string name_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(dpy_, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // The menu's top-level window, found by its class, and its rows.
  std::optional<Window> menu_window() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    // The query lists unmapped children too, so the menu is found while it is still closed.
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n);
    for (unsigned i = 0; i < n; ++i) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, children[i], &hint) != 0) {
        // Compares the instance name, res_name, not res_class. Both strings were allocated by Xlib
        // and are freed whether they match or not.
        if (std::string(hint.res_name) == "tolvexan-tray-menu") found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  // Children come in stacking order, bottom first, and a new window starts on top. Rows created in
  // item order and not restacked thus have the same index as their items.
  std::vector<Window> rows_of(Window menu) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, menu, &root, &parent, &children, &n);
    std::vector<Window> rows(children, children + n);
    if (children != nullptr) XFree(children);
    return rows;
  }
  // IsViewable needs the window and all its ancestors mapped, so a mapped window under an unmapped
  // parent does not count.
  bool viewable(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return a.map_state == IsViewable;
  }

  void button(Window w, int type, unsigned which) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.window = w;
    ev.xbutton.root = DefaultRootWindow(dpy_);
    ev.xbutton.x = 5;
    ev.xbutton.y = 5;
    ev.xbutton.x_root = 100;
    ev.xbutton.y_root = 100;
    ev.xbutton.button = which;
    ev.xbutton.same_screen = True;
    // With propagation off, the event reaches just the clients that selected this mask on w
    // itself. The mask therefore has to fit the event type, or the click is lost.
    XSendEvent(dpy_, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
    XSync(dpy_, False);
  }

  // Lets the icon handle what we sent until `done` holds.
  bool pump(TrayIcon& icon, const std::function<bool()>& done) {
    // The condition is tested after each dispatch and may run many times, so it must bear
    // repeating. After five seconds without success the result is false, so callers have to check
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      icon.dispatch();
      XSync(dpy_, False);
      if (done()) return true;
    }
    return false;
  }

  std::optional<Xvfb> server_;
  // The test's connection, separate from the icon's. XSync on it makes the server process what the
  // test sent, but does not make the icon read anything.
  Display* dpy_ = nullptr;
  Atom selection_ = 0;
  Atom opcode_ = 0;
};

// By default a missing area is an error at creation, with a text that names the selection; with
// `wait`, creation succeeds and docking comes later.
TEST_F(TrayTest, WithoutNotificationAreaThereIsNoIconUnlessItWaitsForOne) {
  Menu menu;
  auto icon = TrayIcon::create("tolvexan", menu, square(1, 2, 3));
  ASSERT_FALSE(icon.ok());
  EXPECT_EQ(icon.error().to_string(), "no notification area: nothing owns _NET_SYSTEM_TRAY_S0");

  // Told to wait, it docks into the first notification area that comes.
  Menu waiting_menu;
  auto created = TrayIcon::create("tolvexan", waiting_menu, square(1, 2, 3), TrayIcon::WithoutArea::wait);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  TrayIcon waiting = std::move(created).value();
  // One round with no area present: the icon has to get through it and still be waiting.
  waiting.dispatch();
  announce(own_selection());
  std::optional<Window> docked;
  // The request is sent during dispatch, so the condition drains the test's own queue between
  // rounds; next_dock_request would wait without dispatching.
  ASSERT_TRUE(pump(waiting, [&] {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode_) docked = ev.xclient.data.l[2];
    }
    return docked.has_value();
  }));
  EXPECT_EQ(name_of(*docked), "tolvexan");
}

// Needs no X server, hence no fixture. The first buffer is 5183 bytes, one short of 36 x 36 x 4.
// The second has the right length for 0 x 0, so there the dimensions themselves must be refused.
TEST(TrayParts, PicturesOfTheWrongSizeAndSharedItemsAreRefused) {
  EXPECT_FALSE(TrayImage::from_rgba(std::vector<std::uint8_t>(36 * 36 * 4 - 1), 36, 36).ok());
  EXPECT_FALSE(TrayImage::from_rgba({}, 0, 0).ok());
  Menu menu;
  auto item = MenuItem::text("a", true);
  ASSERT_TRUE(menu.append(item).ok());
  EXPECT_FALSE(menu.append(item).ok()) << "an item belongs to one menu, once";
}

TEST_F(TrayTest, DocksAndTurnsClicksIntoItemIds) {
  own_selection();
  // The items become rows in the order appended: 0 status (disabled), 1 act, 2 separator, 3 check.
  // The test keeps its own handles and later changes and reads the items through them.
  auto status = MenuItem::text("starting", false);
  auto act = MenuItem::text("Act", true);
  auto check = MenuItem::check("Check", true, false);
  Menu menu;
  for (const auto* item : {&status, &act}) ASSERT_TRUE(menu.append(*item).ok());
  ASSERT_TRUE(menu.append(MenuItem::separator()).ok());
  ASSERT_TRUE(menu.append(check).ok());
  std::vector<std::string> clicked;
  set_menu_event_handler([&](const std::string& id) { clicked.push_back(id); });

  auto created = TrayIcon::create("tolvexan: starting", menu, square(21, 242, 253));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  TrayIcon icon = std::move(created).value();
  auto docked = next_dock_request();
  ASSERT_TRUE(docked);
  EXPECT_EQ(name_of(*docked), "tolvexan: starting");
  // The icon's own connection sends the change; this one sees it once the
  // server has taken it.
  ASSERT_TRUE(icon.set_tooltip("tolvexan: office \u00B7 online").ok());
  EXPECT_TRUE(pump(icon, [&] { return name_of(*docked) == "tolvexan: office \u00B7 online"; }))
      << name_of(*docked);

  // A click on the icon opens the menu; its rows carry the items' texts and
  // follow their changes.
  button(*docked, ButtonPress, Button1);
  // Looked up before the icon has handled the click, so the menu window must exist already; the
  // click merely makes it viewable.
  auto menu_w = menu_window();
  ASSERT_TRUE(menu_w);
  ASSERT_TRUE(pump(icon, [&] { return viewable(*menu_w); }));
  auto rows = rows_of(*menu_w);
  // The separator has a window of its own and counts as a row.
  ASSERT_EQ(rows.size(), 4u);
  status.set_text("office \u00B7 online");
  EXPECT_TRUE(pump(icon, [&] { return name_of(rows[0]) == "office \u00B7 online"; })) << name_of(rows[0]);
  EXPECT_EQ(name_of(rows[1]), "Act");

  // Disabled rows and separators give nothing and leave the menu open.
  for (Window w : {rows[0], rows[2]}) {
    button(w, ButtonPress, Button1);
    button(w, ButtonRelease, Button1);
  }
  // button() syncs, so the server has all four events by now. Nothing is expected to change, so
  // there is no condition to pump for.
  icon.dispatch();
  EXPECT_TRUE(clicked.empty());
  EXPECT_TRUE(viewable(*menu_w));

  // An enabled row gives its id and closes the menu.
  button(rows[1], ButtonRelease, Button1);
  // A release alone is enough to choose a row; no press was sent to it.
  ASSERT_TRUE(pump(icon, [&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{act.id()});
  EXPECT_TRUE(pump(icon, [&] { return !viewable(*menu_w); }));

  // A check item's mark turns with the click, before the handler hears of it.
  button(*docked, ButtonPress, Button3);
  // The right button opens the menu as well. The window ids in `rows` are used again, so closing
  // and reopening must keep the same row windows.
  ASSERT_TRUE(pump(icon, [&] { return viewable(*menu_w); }));
  button(rows[3], ButtonRelease, Button1);
  ASSERT_TRUE(pump(icon, [&] { return clicked.size() == 2; }));
  EXPECT_EQ(clicked[1], check.id());
  // The item started unchecked, so one click leaves it checked, as seen through the test's own
  // handle.
  EXPECT_TRUE(check.checked());
}

TEST_F(TrayTest, DocksAgainWhenTheNotificationAreaIsReplaced) {
  Window first = own_selection();
  Menu menu;
  auto created = TrayIcon::create("tolvexan", menu, square(1, 2, 3));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  TrayIcon icon = std::move(created).value();
  auto docked = next_dock_request();
  ASSERT_TRUE(docked);

  XDestroyWindow(dpy_, first);
  XSync(dpy_, False);
  // Lets the icon meet the loss by itself, before a new owner appears.
  icon.dispatch();
  Window second = own_selection();
  announce(second);
  std::optional<Window> again;
  ASSERT_TRUE(pump(icon, [&] {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode_) again = ev.xclient.data.l[2];
    }
    return again.has_value();
  }));
  // The second request must name the same window: the icon docks again without making a new one.
  EXPECT_EQ(*again, *docked);
}

// The size hints that a notification area embedding plugs goes by: the
// icon's own at first (by the tray's icon size or the screen's density),
// then square to the thickness of the strip it was given, whatever the tray
// does, never below 16 pixels. The menu grows with the density.
TEST_F(TrayTest, SizeHintsFollowTheTrayAndTheDensity) {
  // Thickness is the height, or the width for a vertical tray: 22 x 30 gives 30, while 40 x 22
  // vertical gives 40. With no orientation the height counts. A given icon size wins over the
  // strip, so 32 stays 32 in a height of 40, and a height of 8 is raised to 16.
  struct Case {
    const char* what;
    int dpi;
    long orientation;  // -1: not given
    long icon_size;    // 0: not given
    int given_w, given_h;
    int first, then;  // the side hinted at docking and after the size was given
  } cases[] = {
      {"nothing given", 96, -1, 0, 22, 30, 22, 30},
      {"horizontal", 96, 0, 0, 22, 30, 22, 30},
      {"twice the density", 192, -1, 0, 44, 26, 44, 26},
      {"vertical", 96, 1, 0, 40, 22, 22, 40},
      {"icon size given", 96, 0, 32, 32, 40, 32, 32},
      {"too thin a strip", 96, 0, 0, 22, 8, 22, 16},
  };
  // Filled by the first case at 96 dpi, so one of those has to stand before the 192 dpi case in
  // the table.
  std::optional<std::pair<int, int>> menu_at_96;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string resources = "Xft.dpi:\t" + std::to_string(c.dpi) + "\n";
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // A fresh window for each case, so orientation and icon size from an earlier case do not carry
    // over.
    Window manager = own_selection();
    const Atom orientation = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    const Atom icon_size = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_ICON_SIZE", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits; that is why
    // these fields are long.
    if (c.orientation >= 0)
      XChangeProperty(dpy_, manager, orientation, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&c.orientation), 1);
    if (c.icon_size > 0)
      XChangeProperty(dpy_, manager, icon_size, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&c.icon_size), 1);
    XSync(dpy_, False);
    Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::text("Act", true)).ok());
    auto created = TrayIcon::create("tolvexan", menu, square(1, 2, 3));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    TrayIcon icon = std::move(created).value();
    auto docked = next_dock_request();
    ASSERT_TRUE(docked);
    // Gives 0 x 0 when the hints are missing or the base and minimum sizes differ, which matches
    // no case in the table.
    auto hinted = [&]() -> std::pair<int, int> {
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(dpy_, *docked, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0 ||
          (hints.flags & PBaseSize) == 0 || hints.base_width != hints.min_width ||
          hints.base_height != hints.min_height)
        return {0, 0};
      return {hints.min_width, hints.min_height};
    };
    // Checked without pumping: the hints must be in place by the time the icon asks to dock.
    EXPECT_EQ(hinted(), std::make_pair(c.first, c.first));
    // The tray gives it a size, as an embedder does.
    XResizeWindow(dpy_, *docked, static_cast<unsigned>(c.given_w), static_cast<unsigned>(c.given_h));
    XSync(dpy_, False);
    EXPECT_TRUE(pump(icon, [&] { return hinted() == std::make_pair(c.then, c.then); }))
        << hinted().first << " x " << hinted().second;

    button(*docked, ButtonPress, Button1);
    auto menu_w = menu_window();
    ASSERT_TRUE(menu_w);
    ASSERT_TRUE(pump(icon, [&] { return viewable(*menu_w); }));
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, *menu_w, &a);
    if (c.dpi == 96 && !menu_at_96) menu_at_96 = std::make_pair(a.width, a.height);
    if (c.dpi == 192) {
      ASSERT_TRUE(menu_at_96);
      // Each case has the same single item, so the sizes compare directly: doubling the density
      // must double both width and height exactly.
      EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(2 * menu_at_96->first, 2 * menu_at_96->second));
    }
    // Frees the selection for the next case.
    XDestroyWindow(dpy_, manager);
    XSync(dpy_, False);
  }
}

}  // namespace
}  // namespace tolvexan::os
