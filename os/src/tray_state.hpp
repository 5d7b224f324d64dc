// What the tray's menu handles share with the backend that draws them.
// Internal to os/.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolvexan/os/tray.hpp"

namespace tolvexan::os::detail {

struct MenuItemState {
  std::string id;
  MenuItem::Kind kind = MenuItem::Kind::text;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool in_menu = false;
  // Set by the icon that shows the menu: repaints what changed.
  std::function<void()> changed;
  void touch() const {
    if (changed) changed();
  }
};

struct MenuState {
  std::vector<std::shared_ptr<MenuItemState>> items;
};

// The handler of set_menu_event_handler, called by the backend on a click.
void deliver_menu_event(const std::string& id);
// The fonts of set_menu_fonts; empty when none were given.
std::vector<MenuFont> menu_fonts();

}  // namespace tolvexan::os::detail
