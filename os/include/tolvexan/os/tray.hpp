// The notification-area icon with its popup menu. On X11 it is the
// freedesktop system tray: the icon window docks into whoever owns the
// _NET_SYSTEM_TRAY_S{screen} selection, and a click on it opens the menu as
// a window of its own. Every object here belongs to the thread that creates
// the icon and runs dispatch(); only the menu-event handler is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

// Straight-alpha RGBA, 8 bits a channel, rows top to bottom.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // Fails when the bytes do not make width x height pixels.
  static Result<TrayImage> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
};

namespace detail {
struct MenuItemState;
struct MenuState;
}  // namespace detail

// One row of a menu. Copies share the row: a change shows in the menu at once.
class MenuItem {
 public:
  enum class Kind { text, check, separator };

  static MenuItem text(std::string text, bool enabled);
  static MenuItem check(std::string text, bool enabled, bool checked);
  static MenuItem separator();

  // Unique in the process, given at creation.
  const std::string& id() const;
  Kind kind() const;
  const std::string& text() const;
  bool enabled() const;
  bool checked() const;
  void set_text(std::string text);
  void set_enabled(bool enabled);
  void set_checked(bool checked);

 private:
  friend class Menu;
  explicit MenuItem(std::shared_ptr<detail::MenuItemState> state);
  std::shared_ptr<detail::MenuItemState> state_;
};

class Menu {
 public:
  Menu();
  // An item belongs to one menu, once.
  Result<void> append(const MenuItem& item);
  std::size_t size() const;

 private:
  friend class TrayIcon;
  std::shared_ptr<detail::MenuState> state_;
};

// Called with the clicked item's id, on the thread that runs dispatch().
using MenuEventHandler = std::function<void(const std::string& id)>;
// Replaces the process's one handler (empty: clicks go nowhere).
void set_menu_event_handler(MenuEventHandler handler);

// A face of a font file in memory (TrueType, OpenType or a collection),
// kept alive by whoever gives it.
struct MenuFont {
  std::span<const std::uint8_t> file;
  int face = 0;  // in a collection: the face to take
};
// The fonts the menu and the tooltip draw with, in order of preference:
// each character comes from the first of them that has it. Without any the
// X server's own fixed font is used and characters beyond Latin-1 become "?".
void set_menu_fonts(std::vector<MenuFont> fonts);

class TrayIcon {
 public:
  // What create does when no notification area owns the tray selection.
  enum class WithoutArea {
    fail,  // there is nowhere to put the icon
    wait,  // the icon docks into the first notification area that comes
  };
  // Fails when there is no display, or when no notification area owns the
  // tray selection and `without_area` says to fail.
  static Result<TrayIcon> create(std::string tooltip, Menu menu, TrayImage image,
                                 WithoutArea without_area = WithoutArea::fail);

  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();  // removes the icon and closes its menu

  Result<void> set_tooltip(std::string tooltip);
  Result<void> set_icon(TrayImage image);
  // Called on the thread that runs dispatch() each time the menu is about
  // to open, so that the rows can be brought up to date first.
  void set_menu_opening_handler(std::function<void()> handler);

  // Readable while events wait for dispatch().
  int wait_handle() const;
  // Handles every event that waits, without blocking: paints, opens and
  // closes the menu, calls the menu-event handler for a click on an item,
  // docks again when the notification area is replaced.
  void dispatch();

 private:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexan::os
