/*
 * Keeps the state behind the tray's menus. Items and menus are handles on shared state: appending
 * an item gives the menu that same state, so a later setter changes the appended item and runs its
 * repaint callback, if one is set. The click handler and the fonts are process-wide, replaced and
 * copied out under one mutex.
 */
#include <atomic>
#include <mutex>
#include <utility>

#include "tolvexan/os/tray.hpp"
#include "tray_state.hpp"

namespace tolvexan::os {

namespace {

std::mutex g_menu_mutex;
std::shared_ptr<const MenuEventHandler> g_menu_handler;
std::vector<MenuFont> g_menu_fonts;

// The atomic increment returns its own new value, so two threads creating items cannot get the
// same id. The first is "1".
std::string next_item_id() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(++counter);
}

}  // namespace

Result<TrayImage> TrayImage::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // The cast comes first so that the product is computed in size_t. In 32 bits, 32768 x 32768 x 4
  // would wrap to 0 and match an empty vector.
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return Error("the icon's pixels do not make a " + std::to_string(width) + " x " + std::to_string(height) +
                 " picture");
  }
  return TrayImage{width, height, std::move(rgba)};
}

void set_menu_event_handler(MenuEventHandler handler) {
  // An empty handler is stored as a null pointer, which deliver_menu_event skips.
  auto shared = handler ? std::make_shared<const MenuEventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_menu_mutex);
  g_menu_handler = std::move(shared);
}

void set_menu_fonts(std::vector<MenuFont> fonts) {
  std::lock_guard lock(g_menu_mutex);
  g_menu_fonts = std::move(fonts);
}

namespace detail {

void deliver_menu_event(const std::string& id) {
  // This copy keeps the handler alive during the call even if it is replaced meanwhile, so an old
  // handler may still be running after set_menu_event_handler has returned.
  std::shared_ptr<const MenuEventHandler> handler;
  {
    std::lock_guard lock(g_menu_mutex);
    handler = g_menu_handler;
  }
  if (handler) (*handler)(id);  // never under the lock: the handler may replace itself
}

std::vector<MenuFont> menu_fonts() {
  std::lock_guard lock(g_menu_mutex);
  return g_menu_fonts;
}

}  // namespace detail

MenuItem::MenuItem(std::shared_ptr<detail::MenuItemState> state) : state_(std::move(state)) {}

MenuItem MenuItem::text(std::string text, bool enabled) {
  auto s = std::make_shared<detail::MenuItemState>();
  s->id = next_item_id();
  s->kind = Kind::text;
  s->text = std::move(text);
  s->enabled = enabled;
  return MenuItem(std::move(s));
}

MenuItem MenuItem::check(std::string text, bool enabled, bool checked) {
  MenuItem item = MenuItem::text(std::move(text), enabled);
  item.state_->kind = Kind::check;
  item.state_->checked = checked;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item = MenuItem::text({}, false);
  // The state has no repaint callback yet, so changing it directly needs no touch().
  item.state_->kind = Kind::separator;
  return item;
}

const std::string& MenuItem::id() const { return state_->id; }
MenuItem::Kind MenuItem::kind() const { return state_->kind; }
const std::string& MenuItem::text() const { return state_->text; }
bool MenuItem::enabled() const { return state_->enabled; }
bool MenuItem::checked() const { return state_->checked; }

void MenuItem::set_text(std::string text) {
  // An equal text causes no repaint. Otherwise the new text is stored before touch(), so that the
  // callback finds it.
  if (state_->text == text) return;
  state_->text = std::move(text);
  state_->touch();
}

void MenuItem::set_enabled(bool enabled) {
  if (state_->enabled == enabled) return;
  state_->enabled = enabled;
  state_->touch();
}

void MenuItem::set_checked(bool checked) {
  if (state_->checked == checked) return;
  state_->checked = checked;
  state_->touch();
}

Menu::Menu() : state_(std::make_shared<detail::MenuState>()) {}

Result<void> Menu::append(const MenuItem& item) {
  // A second append fails, even to the same menu, and leaves the list as it was.
  if (item.state_->in_menu) return Error("the menu item is in a menu already");
  item.state_->in_menu = true;
  state_->items.push_back(item.state_);
  return {};
}

std::size_t Menu::size() const { return state_->items.size(); }

}  // namespace tolvexan::os
