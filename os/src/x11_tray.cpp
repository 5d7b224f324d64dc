// The tray icon on X11: the freedesktop system tray protocol (the icon
// window docks into the owner of _NET_SYSTEM_TRAY_S{screen} through a
// SYSTEM_TRAY_REQUEST_DOCK message and is embedded by XEMBED), and the popup
// menu and tooltip as override-redirect windows of our own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tolvexan/os/tray.hpp"
#include "tray_state.hpp"
#include "tray_text.hpp"
#include "x11_connection.hpp"

namespace tolvexan::os {

namespace {

constexpr const char* kTrayLog = "tolvexan::os::tray";
// Goes in data.l[1] of the dock request, the slot that holds the opcode; the docked window follows
// in data.l[2].
constexpr long kSystemTrayRequestDock = 0;
// A flag bit in the second word of _XEMBED_INFO. It tells the embedder that the icon wants to be
// mapped, which is how the icon gets on screen: the code here makes no XMapWindow call for it.
constexpr long kXembedMapped = 1;

// Sizes at 96 dpi; the menu, the tooltip and the icon are scaled by the
// screen's density as the windows are.
constexpr int kRowHeight = 26;
constexpr int kSeparatorHeight = 9;
constexpr int kMenuPadding = 4;
constexpr int kTextLeft = 30;  // the check column comes first
constexpr int kMinMenuWidth = 220;
constexpr int kMaxTextWindowWidth = 520;  // longer texts are cut at the window's edge
constexpr int kFontPixels = 13;
constexpr int kTipHeight = 22;
constexpr int kIconSize = 22;  // when the notification area names no size
// Whatever the notification area offers, the icon stays big enough to see
// and to click, and no bigger than a picture of it is worth.
constexpr int kMinIconSize = 16;
constexpr int kMaxIconSize = 128;
constexpr long kVertical = 1;  // _NET_SYSTEM_TRAY_ORIENTATION

constexpr std::uint32_t kMenuBackground = 0x16202A;
constexpr std::uint32_t kMenuHover = 0x1E3440;
constexpr std::uint32_t kMenuText = 0xD0DDE2;
constexpr std::uint32_t kMenuDisabled = 0x5B6875;
constexpr std::uint32_t kMenuAccent = 0x15F2FD;
constexpr std::uint32_t kMenuRule = 0x2A3845;
constexpr std::uint32_t kIconBackdrop = 0x1B1F24;  // what shows through the icon's rounded corners

// Counts the zero bits below a colour mask, so 0xFF0000 gives 16 and 0x0000FF gives 0. A mask of 0
// also gives 0, because the loop has to stop once no bit is left to find.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Pixels per 96 dpi pixel: Xft.dpi / 96 from the screen's resources, the
// density the windows are drawn at; 1 without it.
double screen_scale(Display* d) {
  // Xlib owns this string, so it is not freed here. It is null when the server holds no resource
  // string.
  const char* resources = XResourceManagerString(d);
  if (resources == nullptr) return 1.0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return 1.0;
  double dpi = 96;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) == True && value.addr != nullptr) {
    const double read = std::strtod(value.addr, nullptr);
    // A value that is no number reads as 0 and falls out of this range, as does an absurd density,
    // and the scale then stays 1. An Xft.dpi of 144 gives 1.5.
    if (read >= 24 && read <= 960) dpi = read;
  }
  // value.addr points into the database, so the number has to be parsed before the database is
  // destroyed.
  XrmDestroyDatabase(db);
  return dpi / 96.0;
}

// Latin-1 text for the server's own font, when no font file is set.
std::string latin1_of(std::string_view utf8) {
  // Gives one byte for a code point, except for the ellipsis, which becomes three dots. U+00E9
  // becomes the byte 0xE9, and a Greek letter becomes '?'. text_width() relies on this when it
  // takes the byte count for the number of glyphs.
  std::string out;
  detail::for_each_code_point(utf8, [&](std::uint32_t cp) {
    if (cp == 0x2026) {
      out += "...";
    } else {
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
    }
  });
  return out;
}

// One line of the open menu: a child window of menu_window and the item it shows. The item is
// shared with the menu's state, so a change made there is seen at the next paint. y is measured
// from the top of menu_window.
struct Row {
  Window window = 0;
  std::shared_ptr<detail::MenuItemState> item;
  int y = 0;
  int height = 0;
};

}  // namespace

// All the state of one tray icon, with X events coming in through handle(). The icon docks with
// the manager window, waits undocked while manager is 0, and docks again when a MANAGER message
// announces a new owner. A click on the icon leads to open_menu(), which grabs pointer and
// keyboard; from then on the events move hover until choose() or close_menu() ends it. Items
// report changes through on_item_changed(). The object must keep its address, since those
// callbacks hold a plain pointer to it.
struct TrayIcon::Impl {
  std::unique_ptr<x11::Connection> connection;
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  detail::PixelFormat format;
  Atom selection = 0, opcode = 0, manager_atom = 0, xembed_info = 0, net_wm_name = 0, utf8 = 0;
  Atom orientation_atom = 0, icon_size_atom = 0;
  // The window that owns the tray selection, or 0 while there is none. find_manager() sets it, and
  // the DestroyNotify of that window clears it.
  Window manager = 0;
  Window icon = 0;
  double scale = 1.0;
  // The size the icon window really has, as last reported by ConfigureNotify; before the first
  // report, the size it was created with.
  int icon_w = kIconSize, icon_h = kIconSize;
  // What the notification area says about itself, read when docking.
  bool vertical = false;
  int tray_icon_size = 0;  // none given
  // Remembered so that follow_given_size() does not ask twice for the same side when the
  // notification area does not grant it.
  int hinted = 0;          // the side of the size hints last set
  std::string tooltip;
  TrayImage image;
  std::shared_ptr<detail::MenuState> menu;
  std::function<void()> menu_opening;
  // May be null, in which case text_width() and draw_text() fall back to the server's own font.
  std::unique_ptr<detail::TextPainter> text;
  GC gc = nullptr;

  Window menu_window = 0;
  int menu_w = 0, menu_h = 0;
  // In the order of menu->items as they stood when the windows were built; hover and the row
  // numbers passed around are indexes into it.
  std::vector<Row> rows;
  bool menu_open = false;
  // The lit row, set by the pointer or by the keyboard, whichever came last. It is reset whenever
  // the menu opens or closes, so it does not outlive the rows it points into.
  std::optional<std::size_t> hover;

  Window tip_window = 0;
  bool tip_shown = false;

  ~Impl() {
    // The items are shared and can outlive this object. Their callbacks hold a raw pointer to it,
    // so they are cut first, even when the connection is already lost and nothing more can be sent
    // to the server.
    if (menu) {
      for (auto& item : menu->items) item->changed = nullptr;
    }
    if (display == nullptr || !connection->alive()) return;
    if (menu_open) XUngrabPointer(display, CurrentTime);
    if (tip_window != 0) XDestroyWindow(display, tip_window);
    // The row windows are children of this one and are destroyed with it.
    if (menu_window != 0) XDestroyWindow(display, menu_window);
    if (icon != 0) XDestroyWindow(display, icon);
    XFlush(display);
  }

  // Looks up the owner of the tray selection and asks for its structure events, so that its end
  // arrives as DestroyNotify. The server grab keeps other clients from acting between the two
  // requests; without it the owner could vanish after the lookup, and XSelectInput would name a
  // dead window. Returns 0 when nobody owns the selection.
  Window find_manager() {
    XGrabServer(display);
    Window owner = XGetSelectionOwner(display, selection);
    if (owner != 0) XSelectInput(display, owner, StructureNotifyMask);
    XUngrabServer(display);
    XFlush(display);
    return owner;
  }

  // Needs manager to be set and the icon to carry its names, size hints and _XEMBED_INFO already,
  // because the notification area may read them as soon as the request arrives.
  void send_dock_request() {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = manager;
    ev.xclient.message_type = opcode;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kSystemTrayRequestDock;
    ev.xclient.data.l[2] = static_cast<long>(icon);
    // With an empty event mask the message goes to the client that created the manager window,
    // whatever events that client has selected.
    XSendEvent(display, manager, False, NoEventMask, &ev);
    XFlush(display);
    TVX_DEBUG(kTrayLog, "tray: dock request to window {:#x}", manager);
  }

  // Sets the name twice: _NET_WM_NAME in UTF-8 for those who read it, and the older WM_NAME in
  // Latin-1, where characters outside that set are replaced.
  void set_names(Window w, const std::string& name) {
    XChangeProperty(display, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    const std::string latin = latin1_of(name);
    XStoreName(display, w, latin.c_str());
  }

  std::uint32_t pixel(std::uint32_t rgb) const { return format.pack(rgb); }
  // Rounds to the nearest pixel: at a scale of 1.5 a row of 26 becomes 39 and the icon's 22
  // becomes 33.
  int scaled(int at_96_dpi) const { return static_cast<int>(std::lround(at_96_dpi * scale)); }

  // Reads one CARDINAL from the manager window. Gives nothing when the property is missing or has
  // another type or format, so callers choose their own default. manager must not be 0.
  std::optional<long> manager_cardinal(Atom property) {
    Atom type = 0;
    int format_bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XGetWindowProperty(display, manager, property, 0, 1, False, XA_CARDINAL, &type, &format_bits, &count, &after,
                           &data) == Success &&
        type == XA_CARDINAL && format_bits == 32 && count == 1) {
      // Xlib hands out format 32 data as an array of long, also where a long has 64 bits, so the
      // pointer is read as long and not as a 32-bit integer.
      value = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  // The orientation and the icon size that the notification area gives, if
  // it gives them.
  void read_manager_hints() {
    // Without the property the strip is taken to be horizontal.
    vertical = manager_cardinal(orientation_atom).value_or(0) == kVertical;
    const long size = manager_cardinal(icon_size_atom).value_or(0);
    // The upper limit is applied while the value is still a long, so a huge one cannot overflow
    // the int. An offered 8 becomes 16, 400 becomes 128, and 0 or a negative size counts as none
    // given.
    tray_icon_size = size > 0 ? std::clamp(static_cast<int>(std::min<long>(size, kMaxIconSize)), kMinIconSize,
                                           kMaxIconSize)
                              : 0;
  }

  // A size named by the notification area is taken as it is, in real pixels; just our own default
  // is multiplied by the screen's scale.
  int wanted_side() const {
    return tray_icon_size > 0 ? tray_icon_size : std::clamp(scaled(kIconSize), kMinIconSize, kMaxIconSize);
  }

  // A notification area that embeds the icon as a plug sizes it by its
  // minimum or base size; without them the icon gets next to nothing.
  void set_size_hints(int side) {
    hinted = side;
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = side;
    hints.base_width = hints.base_height = side;
    XSetWMNormalHints(display, icon, &hints);
  }

  // Given a size by the notification area: when it named no icon size, the
  // icon takes the strip's thickness (the height of a horizontal one, the
  // width of a vertical one) for its other side too, so that it is square.
  void follow_given_size() {
    // A named icon size has already gone into the hints through wanted_side(), so there is nothing
    // left to work out from the window's shape.
    if (tray_icon_size > 0) return;
    const int thickness = vertical ? icon_w : icon_h;
    const int side = std::clamp(thickness, kMinIconSize, kMaxIconSize);
    // Asks when the window is not yet the wanted square and that side was not the last one asked
    // for. With a horizontal strip and a window of 22x48, side is 48 and the hints ask for 48x48.
    // If the answer is 22x48 again, hinted is already 48 and the exchange stops there instead of
    // going round for ever.
    if (side != hinted && (icon_w != side || icon_h != side)) {
      TVX_DEBUG(kTrayLog, "tray: given {}x{}; asking for {}x{}", icon_w, icon_h, side, side);
      set_size_hints(side);
    }
  }

  // Sends a buffer of width * height packed pixels to the window. The buffer holds 4 bytes a pixel
  // with no padding between rows, which is why create() insists on a depth of 24 or 32.
  void put_pixels(Window w, std::vector<std::uint32_t>& pixels, int width, int height) {
    XImage* img = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
    if (img == nullptr) return;
    XPutImage(display, w, gc, img, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // XDestroyImage would otherwise free the vector's memory, which the caller still owns.
    img->data = nullptr;  // ours
    XDestroyImage(img);
  }

  // The picture scaled to the window by averaging the source pixels under
  // each target pixel, over the backdrop.
  // The picture stays square, in the middle of a window of another shape.
  void paint_icon() {
    if (icon_w <= 0 || icon_h <= 0 || image.width == 0) return;
    // The whole window starts as backdrop, so the strips beside a centred square picture are
    // filled as well.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(icon_w) * icon_h, pixel(kIconBackdrop));
    const int side = std::min(icon_w, icon_h);
    const int ox = (icon_w - side) / 2, oy = (icon_h - side) / 2;
    const double sx = static_cast<double>(image.width) / side;
    const double sy = static_cast<double>(image.height) / side;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Source columns x0 up to but not including x1 lie under this target pixel. With 64 source
        // pixels on 22, sx is about 2.91: x = 0 covers columns 0 to 2 and x = 1 covers 2 to 5, so
        // a column on the boundary counts for both.
        const auto x0 = static_cast<std::uint32_t>(x * sx);
        const auto y0 = static_cast<std::uint32_t>(y * sy);
        // At least one source pixel is taken, also when the picture is enlarged and sx is below 1;
        // otherwise n could stay 0 and the averages would divide by it.
        const auto x1 = std::max(x0 + 1, std::min(image.width, static_cast<std::uint32_t>(std::ceil((x + 1) * sx))));
        const auto y1 = std::max(y0 + 1, std::min(image.height, static_cast<std::uint32_t>(std::ceil((y + 1) * sy))));
        double r = 0, g = 0, b = 0, a = 0, n = 0;
        for (std::uint32_t v = y0; v < y1; ++v) {
          for (std::uint32_t u = x0; u < x1; ++u) {
            const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(v) * image.width + u) * 4];
            // Colours are weighted by their alpha before they are summed, so that the colour
            // stored in a transparent pixel does not bleed into the edge of the picture.
            const double pa = p[3] / 255.0;
            r += p[0] * pa;
            g += p[1] * pa;
            b += p[2] * pa;
            a += pa;
            n += 1;
          }
        }
        const double alpha = a / n;
        auto ch = [&](double premul_sum, int shift) {
          const double back = (kIconBackdrop >> shift) & 0xFF;
          // The sum is premultiplied already, so just the backdrop needs its weight. Take one
          // opaque pixel with red 200 and one transparent one: 200 / 2 is 100, alpha is 0.5, the
          // backdrop's red of 27 adds 13.5, and the result rounds to 114.
          return static_cast<std::uint32_t>(std::lround(premul_sum / n + back * (1 - alpha)));
        };
        const std::uint32_t rgb = (ch(r, 16) << 16) | (ch(g, 8) << 8) | ch(b, 0);
        out[static_cast<std::size_t>(y + oy) * icon_w + x + ox] = pixel(rgb);
      }
    }
    put_pixels(icon, out, icon_w, icon_h);
  }

  int text_width(const std::string& s) {
    if (text) return text->width(s);
    return static_cast<int>(latin1_of(s).size()) * 6;  // the server's fixed font
  }

  // Shows the finished buffer in the window with the text on it; x is the left edge of the text.
  // The painter writes into the buffer, so that is sent afterwards. The server's font draws
  // straight into the window, so there the buffer must go first or it would cover the text.
  void draw_text(Window w, std::vector<std::uint32_t>& pixels, int width, int height, int x, const std::string& s,
                 std::uint32_t fg, std::uint32_t bg) {
    if (text) {
      const int baseline = (height - text->line_height()) / 2 + text->ascent();
      text->draw(pixels, width, height, x, baseline, s, fg, bg, format);
      put_pixels(w, pixels, width, height);
      return;
    }
    put_pixels(w, pixels, width, height);
    const std::string latin = latin1_of(s);
    XSetForeground(display, gc, pixel(fg));
    XDrawString(display, w, gc, x, height / 2 + 4, latin.c_str(), static_cast<int>(latin.size()));
  }

  // Draws one row from the present state of its item and hover. It repaints the whole row, so a
  // change of light needs no more than a call for the old row and one for the new. index must be
  // below rows.size().
  void paint_row(std::size_t index) {
    const Row& row = rows[index];
    const detail::MenuItemState& item = *row.item;
    // An empty hover compares unequal to every index. Disabled items stay dark even when the
    // pointer is on them and hover names them.
    const bool lit = hover == index && item.enabled && item.kind != MenuItem::Kind::separator;
    const std::uint32_t bg = lit ? kMenuHover : kMenuBackground;
    std::vector<std::uint32_t> px(static_cast<std::size_t>(menu_w) * row.height, pixel(bg));
    if (item.kind == MenuItem::Kind::separator) {
      const int y = row.height / 2;
      for (int x = scaled(10); x < menu_w - scaled(10); ++x)
        px[static_cast<std::size_t>(y) * menu_w + x] = pixel(kMenuRule);
      put_pixels(row.window, px, menu_w, row.height);
      return;
    }
    if (item.kind == MenuItem::Kind::check && item.checked) {
      // A tick: two strokes, 2 pixels thick (at 96 dpi).
      const std::uint32_t tick = pixel(item.enabled ? kMenuAccent : kMenuDisabled);
      // The tick is laid out on a grid of k by k pixel cells, so it keeps its shape on dense
      // screens; k is at least 1 so that it does not vanish at small scales.
      const int k = std::max(1, scaled(1));
      auto dot = [&](int x, int y) {
        for (int tx = 0; tx < k; ++tx) {
          for (int t = 0; t < 2 * k; ++t) {
            const int xx = x * k + tx, yy = y * k + t;
            if (xx >= 0 && xx < menu_w && yy >= 0 && yy < row.height)
              px[static_cast<std::size_t>(yy) * menu_w + xx] = tick;
          }
        }
      };
      const int cy = row.height / 2 / k;
      // At scale 1 a row is 26 high and cy is 13: the short stroke runs down from (10, 12) to (14,
      // 16), and the long one starts there and rises to (22, 8). That stays left of the text,
      // which begins at 30.
      for (int i = 0; i <= 4; ++i) dot(10 + i, cy - 1 + i);
      for (int i = 0; i <= 8; ++i) dot(14 + i, cy + 3 - i);
    }
    draw_text(row.window, px, menu_w, row.height, scaled(kTextLeft), item.text,
              item.enabled ? kMenuText : kMenuDisabled, bg);
  }

  void paint_menu() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      set_names(rows[i].window, rows[i].item->text);
      paint_row(i);
    }
  }

  int row_height(const detail::MenuItemState& item) const {
    return scaled(item.kind == MenuItem::Kind::separator ? kSeparatorHeight : kRowHeight);
  }

  // The menu's windows are made at first use and whenever the rows change size.
  void build_menu_windows() {
    // At scale 1 a text 300 wide needs 30 + 300 + 24 = 354; one of 150 would need 204 and gets the
    // minimum of 220. Beyond 520 the text is cut.
    int width = scaled(kMinMenuWidth);
    for (const auto& item : menu->items)
      width = std::max(width, scaled(kTextLeft) + text_width(item->text) + scaled(24));
    width = std::min(width, scaled(kMaxTextWindowWidth));
    int height = scaled(kMenuPadding);
    for (const auto& item : menu->items) height += row_height(*item);
    height += scaled(kMenuPadding);
    if (menu_window != 0 && width == menu_w && height == menu_h) return;
    if (menu_window != 0) XDestroyWindow(display, menu_window);
    // The row windows went with their parent, so the list is just emptied. Indexes and references
    // into rows are invalid from here on.
    rows.clear();
    menu_w = width;
    menu_h = height;
    XSetWindowAttributes attrs{};
    // The window manager leaves such a window alone, so it appears exactly where open_menu() puts
    // it, without a frame, and is mapped at once.
    attrs.override_redirect = True;
    attrs.background_pixel = pixel(kMenuBackground);
    attrs.border_pixel = pixel(kMenuRule);
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    menu_window = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(menu_w), static_cast<unsigned>(menu_h), 1,
                                depth, InputOutput, visual, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                                &attrs);
    set_names(menu_window, "tolvexan");
    XClassHint hint{const_cast<char*>("tolvexan-tray-menu"), const_cast<char*>("tolvexan")};
    XSetClassHint(display, menu_window, &hint);
    int y = scaled(kMenuPadding);
    for (const auto& item : menu->items) {
      Row row;
      row.item = item;
      row.y = y;
      row.height = row_height(*item);
      XSetWindowAttributes ra{};
      ra.background_pixel = pixel(kMenuBackground);
      ra.event_mask = ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask | ExposureMask;
      row.window = XCreateWindow(display, menu_window, 0, y, static_cast<unsigned>(menu_w),
                                 static_cast<unsigned>(row.height), 0, depth, InputOutput, visual,
                                 CWBackPixel | CWEventMask, &ra);
      XMapWindow(display, row.window);
      rows.push_back(row);
      y += row.height;
    }
  }

  // Opens the menu for a click at the given root coordinates. The order matters: the handler runs
  // first so that its changes to the items are measured and painted, and the window is mapped
  // before the grabs, because X refuses a grab on a window that is not viewable.
  void open_menu(int x_root, int y_root) {
    hide_tip();
    if (menu_opening) menu_opening();
    build_menu_windows();
    const int sw = DisplayWidth(display, screen);
    const int sh = DisplayHeight(display, screen);
    // Beside the pointer, never under it, and inside the screen.
    int x = x_root + 2;
    int y = y_root + 2;
    // The 2 stands for the border of 1 on both sides. On a screen 1920 wide, with the pointer at
    // 1800 and a menu of 220, 1802 + 222 is too far, so x becomes 1800 - 220 - 4 = 1576, and the
    // menu's outer edge ends 2 pixels left of the pointer. The same goes for y.
    if (x + menu_w + 2 > sw) x = std::max(0, x_root - menu_w - 4);
    if (y + menu_h + 2 > sh) y = std::max(0, y_root - menu_h - 4);
    XMoveWindow(display, menu_window, x, y);
    XMapRaised(display, menu_window);
    hover.reset();
    paint_menu();
    // With owner_events True, events over our own windows still name the row or icon they fall on,
    // and those elsewhere are reported to menu_window. That is how handle() learns of a click
    // outside the menu. A failed grab is merely logged and the menu stays open.
    const int grabbed = XGrabPointer(display, menu_window, True,
                                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                                         LeaveWindowMask,
                                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XGrabKeyboard(display, menu_window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    menu_open = true;
    XFlush(display);
    TVX_DEBUG(kTrayLog, "tray: menu open at {},{} (pointer grab {})", x, y, grabbed == GrabSuccess);
  }

  // Does nothing when the menu is closed already, so any path may call it. The windows stay for
  // the next opening.
  void close_menu() {
    if (!menu_open) return;
    menu_open = false;
    hover.reset();
    XUngrabPointer(display, CurrentTime);
    XUngrabKeyboard(display, CurrentTime);
    XUnmapWindow(display, menu_window);
    XFlush(display);
  }

  bool choosable(std::size_t row) const {
    const auto& item = rows[row].item;
    return item->enabled && item->kind != MenuItem::Kind::separator;
  }

  // The menu closes and the item's event goes out (a check item ticked or
  // unticked first).
  void choose(std::size_t row) {
    // A release on a separator or a disabled item ends here, and the menu stays open.
    if (!choosable(row)) return;
    const auto& item = rows[row].item;
    close_menu();
    if (item->kind == MenuItem::Kind::check) {
      // The new tick is not painted now, since the menu is closed; paint_menu() shows it at the
      // next opening.
      item->checked = !item->checked;
    }
    // A copy, because the receiver of the event may change the menu and have the rows rebuilt,
    // which would leave item dangling.
    const std::string id = item->id;
    detail::deliver_menu_event(id);
  }

  // The keyboard in the open menu: the arrows (and Home, End) light the
  // next item that can be chosen, wrapping at the ends; Return, the
  // keypad's Enter or Space chooses the lit one; Escape closes.
  void on_menu_key(KeySym key) {
    const std::size_t n = rows.size();
    auto light = [&](std::optional<std::size_t> row) {
      // Also covers a menu in which no row can be chosen: step_from() then gives nothing, and the
      // light stays as it was.
      if (!row || row == hover) return;
      const auto before = hover;
      hover = row;
      if (before) paint_row(*before);
      paint_row(*row);
    };
    // Looks for a choosable row, beginning next to from and ending at from itself, so a lone
    // choosable row is found again. With 4 rows, down from 3 tries 0 first, and up from 0 tries (0
    // + 4 - 1) % 4 = 3. Adding n before subtracting keeps the unsigned value from going below
    // zero.
    auto step_from = [&](std::size_t from, bool down) -> std::optional<std::size_t> {
      for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t r = down ? (from + i) % n : (from + n - i) % n;
        if (choosable(r)) return r;
      }
      return std::nullopt;
    };
    switch (key) {
      case XK_Escape:
        close_menu();
        break;
      case XK_Down:
      case XK_KP_Down:
        // With no row lit the search starts from the last row, so that its first candidate is the
        // top one; Up does the reverse from row 0.
        if (n > 0) light(step_from(hover ? *hover : n - 1, true));
        break;
      case XK_Up:
      case XK_KP_Up:
        if (n > 0) light(step_from(hover ? *hover : 0, false));
        break;
      case XK_Home:
        if (n > 0) light(step_from(n - 1, true));
        break;
      case XK_End:
        if (n > 0) light(step_from(0, false));
        break;
      case XK_Return:
      case XK_KP_Enter:
      case XK_space:
        if (hover) choose(*hover);
        break;
      default:
        break;
    }
  }

  // Gives nothing for the icon, for menu_window and for foreign windows; handle() uses that to
  // tell rows from the rest.
  std::optional<std::size_t> row_of(Window w) const {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].window == w) return i;
    return std::nullopt;
  }

  void show_tip() {
    if (tooltip.empty() || menu_open) return;
    const int w = std::min(text_width(tooltip) + scaled(16), scaled(kMaxTextWindowWidth));
    const int h = scaled(kTipHeight);
    if (tip_window == 0) {
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = pixel(kMenuBackground);
      attrs.border_pixel = pixel(kMenuRule);
      // Made at 1x1 because the real size depends on the text; the move and resize below sets it
      // before the window is mapped.
      tip_window = XCreateWindow(display, root, 0, 0, 1, 1, 1, depth, InputOutput, visual,
                                 CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
      XClassHint hint{const_cast<char*>("tolvexan-tray-tooltip"), const_cast<char*>("tolvexan")};
      XSetClassHint(display, tip_window, &hint);
    }
    int ix = 0, iy = 0;
    Window child = 0;
    // The icon sits inside a window of the notification area, so its own coordinates say nothing
    // about its place on the screen; the server has to be asked.
    XTranslateCoordinates(display, icon, root, 0, 0, &ix, &iy, &child);
    const int sw = DisplayWidth(display, screen);
    const int sh = DisplayHeight(display, screen);
    // Kept inside the screen with room for the border. The inner max keeps the upper limit from
    // falling below 0 when the tip is wider than the screen, since clamp needs its limits in
    // order.
    int x = std::clamp(ix, 0, std::max(0, sw - w - 2));
    int y = iy + icon_h + 4;
    // Below the icon by preference, and above it when a panel at the bottom leaves no room.
    if (y + h > sh) y = std::max(0, iy - h - 4);
    XMoveResizeWindow(display, tip_window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XMapRaised(display, tip_window);
    tip_shown = true;
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h, pixel(kMenuBackground));
    // Painted right after mapping, because this window selects no Expose events and nothing else
    // would draw its text.
    draw_text(tip_window, px, w, h, scaled(8), tooltip, kMenuText, kMenuBackground);
  }

  void hide_tip() {
    if (!tip_shown) return;
    tip_shown = false;
    XUnmapWindow(display, tip_window);
  }

  // Called through the items' changed callbacks. A closed menu just gets its windows and names
  // brought up to date; its rows are painted when it opens.
  void on_item_changed() {
    if (menu_window == 0 || !connection->alive()) return;
    const int old_w = menu_w, old_h = menu_h;
    build_menu_windows();
    // A change of size has destroyed the window that held the grabs, and hover may point past the
    // new rows. Closing releases the grabs and resets hover, so the user has to open the menu
    // again.
    if (menu_open && (old_w != menu_w || old_h != menu_h)) {
      // New windows: show them where the old ones were.
      close_menu();
      return;
    }
    if (menu_open) paint_menu();
    else
      for (const auto& row : rows) set_names(row.window, row.item->text);
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case Expose:
        // A count above 0 means that more Expose events for the same window follow. The painting
        // covers the whole window, so doing it once, at the last, is enough.
        if (ev.xexpose.count != 0) break;
        if (ev.xexpose.window == icon) {
          paint_icon();
        } else if (auto r = row_of(ev.xexpose.window)) {
          paint_row(*r);
        }
        break;
      case ConfigureNotify:
        // A mere move reports the same size and needs no painting.
        if (ev.xconfigure.window == icon && (ev.xconfigure.width != icon_w || ev.xconfigure.height != icon_h)) {
          icon_w = ev.xconfigure.width;
          icon_h = ev.xconfigure.height;
          TVX_DEBUG(kTrayLog, "tray: the icon is {}x{}", icon_w, icon_h);
          follow_given_size();
          paint_icon();
        }
        break;
      case EnterNotify:
        if (ev.xcrossing.window == icon) {
          // hover can already name a row lit by the keyboard, so the old row is repainted along
          // with the new one.
          show_tip();
        } else if (auto r = row_of(ev.xcrossing.window); r && menu_open) {
          const auto before = hover;
          hover = r;
          if (before) paint_row(*before);
          paint_row(*r);
        }
        break;
      case LeaveNotify:
        if (ev.xcrossing.window == icon) {
          hide_tip();
        } else if (auto r = row_of(ev.xcrossing.window); r && hover == r && menu_open) {
          hover.reset();
          paint_row(*r);
        }
        break;
      case ButtonPress:
        if (ev.xbutton.window == icon && !menu_open) {
          // Other buttons on the icon, the wheel's among them, do nothing.
          if (ev.xbutton.button == Button1 || ev.xbutton.button == Button3)
            open_menu(ev.xbutton.x_root, ev.xbutton.y_root);
        } else if (menu_open && !row_of(ev.xbutton.window)) {
          const bool inside = ev.xbutton.window == menu_window && ev.xbutton.x >= 0 && ev.xbutton.y >= 0 &&
                              ev.xbutton.x < menu_w && ev.xbutton.y < menu_h;
          if (!inside) close_menu();
        }
        break;
      case ButtonRelease:
        if (!menu_open) break;
        if (auto r = row_of(ev.xbutton.window)) {
          // The release lands on the row the pointer is over.
          if (ev.xbutton.x < 0 || ev.xbutton.y < 0 || ev.xbutton.x >= menu_w || ev.xbutton.y >= rows[*r].height) break;
          choose(*r);
        }
        break;
      case KeyPress:
        if (menu_open) on_menu_key(XLookupKeysym(&ev.xkey, 0));
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == manager && manager != 0) {
          TVX_INFO(kTrayLog, "tray: the notification area went away; waiting for a new one");
          manager = 0;
          close_menu();
          hide_tip();
          // Unmapped but not destroyed: the same window, with its properties, is offered to the
          // next notification area.
          XUnmapWindow(display, icon);
          XFlush(display);
        }
        break;
      case ClientMessage:
        // MANAGER is announced for other selections too; data.l[1] names the one taken, and just
        // the tray's selection for this screen matters.
        if (ev.xclient.window == root && ev.xclient.message_type == manager_atom &&
            static_cast<Atom>(ev.xclient.data.l[1]) == selection) {
          // The owner is looked up afresh, which also selects its structure events. If it is gone
          // again already, manager stays 0 and the next announcement is awaited.
          manager = find_manager();
          if (manager != 0) {
            TVX_INFO(kTrayLog, "tray: a new notification area; docking again");
            read_manager_hints();
            // Sets the hints again because the new area may name another icon size, and the old
            // hints may still hold a side taken from the former strip.
            set_size_hints(wanted_side());
            send_dock_request();
          }
        }
        break;
      default:
        break;
    }
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, since its deletion needs that. Moving passes on the
// pointer, and Impl itself stays in place, so the item callbacks remain valid. A moved-from
// TrayIcon must not be used except to assign to it or destroy it.
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

Result<TrayIcon> TrayIcon::create(std::string tooltip, Menu menu, TrayImage image, WithoutArea without_area) {
  if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return Error("the tray icon has no picture");
  TVX_TRY(auto connection, x11::Connection::open(""));
  auto impl = std::make_unique<Impl>();
  impl->display = connection->display();
  impl->connection = std::move(connection);
  impl->menu = menu.state_;
  impl->tooltip = std::move(tooltip);
  impl->image = std::move(image);
  Display* d = impl->display;
  impl->screen = DefaultScreen(d);
  impl->root = RootWindow(d, impl->screen);
  impl->visual = DefaultVisual(d, impl->screen);
  impl->depth = DefaultDepth(d, impl->screen);
  // The pixel buffers are written with 4 bytes a pixel, and the shifts below describe a pixel by
  // its colour masks, which holds for true-colour visuals of these depths.
  if (impl->visual->c_class != TrueColor || (impl->depth != 24 && impl->depth != 32))
    return Error("the X screen has no true-colour visual for the tray icon");
  impl->format.red_shift = shift_of(impl->visual->red_mask);
  impl->format.green_shift = shift_of(impl->visual->green_mask);
  impl->format.blue_shift = shift_of(impl->visual->blue_mask);
  const std::string selection_name = fmt::format("_NET_SYSTEM_TRAY_S{}", impl->screen);
  impl->selection = XInternAtom(d, selection_name.c_str(), False);
  impl->opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  impl->manager_atom = XInternAtom(d, "MANAGER", False);
  impl->xembed_info = XInternAtom(d, "_XEMBED_INFO", False);
  impl->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->orientation_atom = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  impl->icon_size_atom = XInternAtom(d, "_NET_SYSTEM_TRAY_ICON_SIZE", False);
  impl->scale = screen_scale(d);

  XSelectInput(d, impl->root, StructureNotifyMask);  // MANAGER announcements, from before the owner is looked up
  impl->manager = impl->find_manager();
  if (impl->manager == 0) {
    if (without_area == WithoutArea::fail)
      return Error(fmt::format("no notification area: nothing owns {}", selection_name));
    TVX_INFO(kTrayLog, "tray: no notification area yet (nothing owns {}); the icon docks once one comes",
             selection_name);
  } else {
    impl->read_manager_hints();
  }
  // Comes after the manager's hints and the scale, both of which wanted_side() reads; without a
  // manager the scaled default applies until one comes.
  impl->icon_w = impl->icon_h = impl->wanted_side();
  impl->text = detail::TextPainter::create(detail::menu_fonts(), impl->scaled(kFontPixels));
  XSetWindowAttributes attrs{};
  attrs.background_pixel = impl->pixel(kIconBackdrop);
  attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                     LeaveWindowMask;
  impl->icon = XCreateWindow(d, impl->root, 0, 0, static_cast<unsigned>(impl->icon_w),
                             static_cast<unsigned>(impl->icon_h), 0, impl->depth, InputOutput, impl->visual,
                             CWBackPixel | CWEventMask, &attrs);
  // The screen's own GC (the icon has the screen's depth): it goes with the
  // display, also one whose server went away and that is left as it is.
  impl->gc = DefaultGC(d, impl->screen);
  impl->set_names(impl->icon, impl->tooltip);
  XClassHint hint{const_cast<char*>("tolvexan-tray"), const_cast<char*>("tolvexan")};
  XSetClassHint(d, impl->icon, &hint);
  impl->set_size_hints(impl->icon_w);
  // Version 0 and the mapped flag. The array is of long because Xlib expects that for format 32
  // properties, whatever the size of a long.
  const long info[2] = {0, kXembedMapped};
  XChangeProperty(d, impl->icon, impl->xembed_info, impl->xembed_info, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  if (impl->manager != 0) impl->send_dock_request();

  // Built now although the menu is closed: on_item_changed() does nothing while there is no menu
  // window, so the callbacks below count on it.
  impl->build_menu_windows();
  for (const auto& row : impl->rows) impl->set_names(row.window, row.item->text);
  // The plain pointer stays good because the Impl lives on the heap and its destructor clears the
  // callbacks.
  Impl* raw = impl.get();
  for (auto& item : impl->menu->items) item->changed = [raw] { raw->on_item_changed(); };
  // The requests above are buffered and report no failure themselves, so a connection lost on the
  // way is noticed here.
  if (!impl->connection->alive()) return impl->connection->lost_error();
  return TrayIcon(std::move(impl));
}

Result<void> TrayIcon::set_tooltip(std::string tooltip) {
  if (!impl_->connection->alive()) return impl_->connection->lost_error();
  impl_->tooltip = std::move(tooltip);
  impl_->set_names(impl_->icon, impl_->tooltip);
  if (impl_->tip_shown) impl_->show_tip();
  XFlush(impl_->display);
  return {};
}

Result<void> TrayIcon::set_icon(TrayImage image) {
  if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return Error("the tray icon has no picture");
  if (!impl_->connection->alive()) return impl_->connection->lost_error();
  impl_->image = std::move(image);
  impl_->paint_icon();
  XFlush(impl_->display);
  return {};
}

void TrayIcon::set_menu_opening_handler(std::function<void()> handler) { impl_->menu_opening = std::move(handler); }

// The descriptor to wait on for reading before calling dispatch(). It belongs to the connection
// and must not be closed by the caller.
int TrayIcon::wait_handle() const { return ConnectionNumber(impl_->display); }

// Handles events until none is left, without blocking. XPending counts those that Xlib has already
// read into its queue, for instance during a round trip inside a handler; these would no longer
// make the descriptor readable, so stopping after one event could leave some behind.
void TrayIcon::dispatch() {
  Display* d = impl_->display;
  // Checked anew before every event, because the connection can be lost while one is handled.
  while (impl_->connection->alive() && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    impl_->handle(ev);
  }
  if (impl_->connection->alive()) XFlush(d);
}

}  // namespace tolvexan::os
