// What the main window shows (one Screen), what its buttons ask for (one
// WindowCommand a frame), what its workers answer (UiEvent) and what the
// view reads besides the screen (ViewContext).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/oneshot.hpp"
#include "host/host_events.hpp"
#include "proto/records.hpp"
#include "proto/rest.hpp"

namespace tolvexan::desktop::ui::main_window {

using proto::Device;
using proto::Person;

// The service line of the remote-access screen; the values are the codes
// the view switches on.
// A newer build that the server offers; `already_installed` when the
// install folder holds that build (or a newer one) already.
struct UpdateOffer {
  proto::UpdateManifest manifest;
  bool already_installed = false;
};

enum class ServiceSetup : std::uint8_t {
  VirtualMonitorNever = 0,
  VirtualMonitorAuto = 1,
  NeedsWindows11 = 2,
  NoService = 4,
};

namespace screen {
struct Start { std::optional<std::string> error; };
struct Starting {};
struct Code { std::string code; std::int64_t expires_at = 0; };
struct Asking {
  std::optional<base::OneshotSender<bool>> reply;
  Person helper;
};
struct Connecting { Person helper; };
struct Live { Person helper; };
struct Ended { std::string reason; };
struct RemoteLive { Person helper; };
struct RemoteOff {
  std::string pin;
  std::string pin_again;
  std::optional<std::string> error;
};
struct RemoteLinking { std::string code; std::string url; };
struct RemoteBusy { std::string text; };
struct ConnectSignedOut { std::optional<std::string> error; };
struct SignInLinking { std::string code; std::string url; };
struct Connect {
  std::string account;
  std::string code;
  std::optional<std::vector<Device>> device_list;
  std::optional<std::string> error;
};
struct RemoteOn {
  std::string name;
  std::string owner;
  std::optional<std::string> note;
  std::optional<std::string> name_edit;
  bool running = false;
  bool starts_at_login = false;
  ServiceSetup service = ServiceSetup::NoService;
};
}  // namespace screen

using Screen = std::variant<screen::Start, screen::Starting, screen::Code, screen::Asking, screen::Connecting,
                            screen::Live, screen::Ended, screen::RemoteLive, screen::RemoteOff, screen::RemoteLinking,
                            screen::RemoteBusy, screen::ConnectSignedOut, screen::SignInLinking, screen::Connect,
                            screen::RemoteOn>;

// "start", "remote-off", ...: the name logged and used for UI shots.
std::string_view screen_name(const Screen& s);

template <class S>
bool is(const Screen& s) { return std::holds_alternative<S>(s); }

// The helper as the window shows them: the name unless it is blank, else
// the e-mail address.
std::string shown_person(const Person& p);

enum class CommandKind : std::uint8_t {
  Share, Back, AllowConnect, DeclineConnect, Stop, CopyCode, Disconnect, RemoteAccess, TurnOn, OpenInBrowser,
  Rename, SaveName, CancelRename, CancelLink, TurnOff, StartAtLogin, ServiceOn, ServiceOff, SetVirtualMonitor,
  Connect, SignIn, SignOut, ConnectTo, ConnectCode, Update, CheckForUpdates, Install,
};

struct WindowCommand {
  CommandKind kind = CommandKind::Back;
  bool allow = false;       // SetVirtualMonitor
  std::size_t index = 0;    // ConnectTo
  friend bool operator==(const WindowCommand&, const WindowCommand&) = default;
};

// A helper's request to connect, waiting for the person at this computer.
struct ConsentRequest {
  base::OneshotSender<bool> reply;  // true allows; dropped unanswered declines
  Person helper;
};

namespace ui_event {
struct Host { host::HostEvent event; };
struct Asking { ConsentRequest request; };
struct ShareEnded { std::optional<std::string> error; };
struct Quit {};
struct RemoteScreen { Screen screen; };
struct AccountScreen { Screen screen; };
struct Computers { std::variant<std::vector<Device>, std::string> result; };
struct UpdateChecked { std::optional<UpdateOffer> offer; };
struct UpdateCheckFailed { std::string error; };
struct Installed { std::optional<std::string> error; };
struct Updated { std::optional<std::string> error; };
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Host, ui_event::Asking, ui_event::ShareEnded, ui_event::Quit,
                             ui_event::RemoteScreen, ui_event::AccountScreen, ui_event::Computers,
                             ui_event::UpdateChecked, ui_event::UpdateCheckFailed, ui_event::Installed,
                             ui_event::Updated>;

// What the view reads besides the screen.
struct ViewContext {
  std::optional<std::string> offered_update;  // "{} (build {})"
  std::optional<std::string> install_status;
  std::optional<std::string> update_status;
  std::string shown_name;
  std::string version_text;
  std::int64_t now = 0;  // Unix seconds
  bool view_only = false;
  bool installed = false;
};

// The window's two forms, in points.
inline constexpr float kNormalWidth = 440.0f;
inline constexpr float kNormalHeight = 460.0f;
inline constexpr float kBannerWidth = 600.0f;
inline constexpr float kBannerHeight = 56.0f;
inline constexpr float kBannerTop = 44.0f;

// "It works once and expires in {m}:{ss}." counts down to this.
std::string code_time_left(std::int64_t expires_at, std::int64_t now);

// The initials on the helper's avatar: the first character, upper-cased,
// of each of the first two pieces of the name split at white space, "."
// and "@".
std::string helper_initials(std::string_view shown_name);

}  // namespace tolvexan::desktop::ui::main_window
