// The notification-area icon of remote access: its menu, the texts it shows
// for each state, its picture, and what its menu items do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "host/host_events.hpp"
#include "proto/status.hpp"
#include "tolvexan/os/tray.hpp"

namespace tolvexan::desktop::ui {

enum class TrayMenuAction : std::uint8_t { Disconnect, Share, Settings, ToggleStartAtLogin, Stop, TogglePause };
// "Disconnect", "Share", ... as the log names them.
std::string_view action_name(TrayMenuAction action);

// The clickable items by id, in menu order.
using TrayActionList = std::vector<std::pair<std::string, TrayMenuAction>>;
// The first record whose id equals `id`.
std::optional<TrayMenuAction> find_tray_action(const TrayActionList& list, std::string_view id);

// Starting at login, as the menu sees it.
struct LoginTaskControl {
  std::function<bool()> enabled;                 // the login task exists and is enabled
  std::function<Result<bool>(bool wanted)> set;  // answers the enabled state read back
  std::function<bool()> exists;                  // the login task exists (none given: it does)
};
// This program's: the login task of the login item (never enabled when the
// item's paths cannot be made); switching it fails while there is no task.
LoginTaskControl program_login_task();

struct Tray {
  os::TrayIcon icon;
  std::string computer_name;
  proto::State state;
  os::MenuItem status_item;
  os::MenuItem disconnect_item;
  struct LoginItems {
    os::MenuItem start_at_login_item;
    os::MenuItem stop_item;
  };
  std::optional<LoginItems> login_items;
  std::optional<os::MenuItem> pause_item;
  bool connected = false;
  LoginTaskControl login;
};

// The menu of `remote run` (status, Disconnect, Share this screen…, Remote
// access…, Start at login, Stop) with its icon, the process's menu-click
// handler delivering each action to `deliver`, and the state Starting shown.
struct BuiltTray {
  Tray tray;
  TrayActionList actions;
};
Result<BuiltTray> build_remote_run_tray(std::string computer_name, LoginTaskControl login,
                                        std::function<void(TrayMenuAction)> deliver);

// The menu beside the service (status, Disconnect, Share this screen…,
// Remote access…, the pause item), built the same way.
Result<BuiltTray> build_service_tray(std::string computer_name, std::function<void(TrayMenuAction)> deliver);

// The state text: "{} · online" and the like, the name shortened with "…"
// to fit the menu and in the order that it is seen.
std::string tray_state_text(const proto::State& state, std::string_view computer_name);
// The helper as the tray shows them: the name, or the e-mail address when
// the name is blank.
std::string tray_helper_name(const proto::Person& helper);

void show_tray_state(Tray& tray, const proto::State& state);
void set_tray_computer_name(Tray& tray, std::string name);
void apply_agent_event_to_tray(Tray& tray, const host::HostEvent& event);
void toggle_start_at_login_item(Tray& tray);

// "Start at login" while no login task exists: there is nothing to switch,
// and the item says so.
inline constexpr const char* kStartAtLoginNotSetUp = "Start at login (set it up with: tolvexan remote install)";

// Starts this program again with "--server URL" (and "remote settings"),
// so that the main window opens; a failure is only logged.
void open_window_program(const std::string& server, bool remote_settings);
std::vector<std::string> window_program_args(const std::string& server, bool remote_settings);

// The 36 x 36 picture of the icon.
os::TrayImage draw_tray_icon_image(bool connected);

}  // namespace tolvexan::desktop::ui
