/*
 * Runs the tray icon: builds its menu, turns menu clicks into actions, shows the remote access
 * state, and starts the window program. One of two builders makes a Tray, either with login items
 * or with a pause item, and hands clicks to the caller's `deliver` through a list of item ids.
 * Later changes of state or name go through show_tray_state, which keeps the tooltip, rows and
 * icon in step. Names are shortened and put into visual order before they join a sentence. The
 * icon itself is computed from geometry, without an image file.
 */
#include "desktop/ui/tray.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/ui/text_fit.hpp"
#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the window
// program gets the same environment.
extern char** environ;

namespace tolvexan::desktop::ui {

namespace {

constexpr const char* kTrayTarget = "tolvexan::ui::tray";
constexpr const char* kAgentTarget = "tolvexan::ui::agent";
// These two texts are used both when a menu is built and when its rows are refreshed, so that a
// row reads the same either way.
constexpr const char* kStopAtLoginText = "Stop until next login";
constexpr const char* kPauseText = "Pause remote access (until resumed or a restart)";

std::string error_chain(const Error& e) { return e.to_string(); }

// The arrow of the icon, clockwise from its tip.
constexpr std::array<std::array<double, 2>, 7> kArrow = {{{16, 13},
                                                          {16, 32},
                                                          {20.75, 27.63},
                                                          {23.79, 34.47},
                                                          {26.735, 33.14},
                                                          {23.79, 26.49},
                                                          {30.06, 26.49}}};

// Even-odd test: counts the outline's edges that a ray to the right of the point crosses, and an
// odd count is inside. For (18, 25) only the edge from (30.06, 26.49) to (16, 13) counts, crossing
// at x = 28.5, so the point is inside.
bool inside_arrow(double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = kArrow.size() - 1; i < kArrow.size(); j = i++) {
    const double x1 = kArrow[j][0], y1 = kArrow[j][1], x2 = kArrow[i][0], y2 = kArrow[i][1];
    // The first condition also guards the division: it is false for a horizontal edge, where y2 -
    // y1 would be zero.
    if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) in = !in;
  }
  return in;
}

// Distance to the nearest edge of the outline, zero on it, whether the point is inside or outside.
// `j` trails `i` and starts at the last corner, which closes the shape.
double distance_to_arrow(double x, double y) {
  double best = 1e9;
  for (std::size_t i = 0, j = kArrow.size() - 1; i < kArrow.size(); j = i++) {
    const double ax = kArrow[j][0], ay = kArrow[j][1], bx = kArrow[i][0], by = kArrow[i][1];
    const double dx = bx - ax, dy = by - ay;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0;
    // Without the clamp the distance would be to the endless line through the edge, not to the
    // edge itself. The point (15.5, 20) projects within the edge at x = 16 and is 0.5 away.
    t = std::clamp(t, 0.0, 1.0);
    const double px = ax + t * dx - x, py = ay + t * dy - y;
    best = std::min(best, std::sqrt(px * px + py * py));
  }
  return best;
}

// How much of the glyph colour one sample point takes, from 0 to 1. The arrow is tested first, so
// it covers the arcs where they meet.
double sample_weight(double x, double y, bool connected) {
  if (inside_arrow(x, y)) return 1;
  // Widens the arrow by 0.8 on all sides, which also rounds its outer corners.
  if (distance_to_arrow(x, y) < 0.8) return 1;
  const double dx = x - 14.5, dy = y - 11.5;
  const double a = std::atan2(dy, dx) * 57.29578;
  // Angles are in degrees with y pointing down, so this range is the upper left of the centre. The
  // point (11, 8) is at -135 degrees with radius 4.95, which puts it in the inner arc.
  if (a >= -172 && a <= -98) {
    const double rho = std::sqrt(dx * dx + dy * dy);
    // Two bands, each 1.4 to either side of its radius: 3.4 to 6.2 and 7.9 to 10.7. They are drawn
    // at full strength when connected and fainter otherwise.
    if (std::abs(rho - 4.8) < 1.4 || std::abs(rho - 9.3) < 1.4) return connected ? 1.0 : 0.4;
  }
  return 0;
}

// Clamped before the cast, since 256 would otherwise wrap to 0.
std::uint8_t icon_channel(double v) { return static_cast<std::uint8_t>(std::clamp<long>(std::lround(v), 0, 255)); }

void spawn_window_program(const std::string& server, bool remote_settings) {
  std::error_code ec;
  // The link names the running executable, so the window opens from the same program whatever the
  // search path or the current directory is.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    TVX_WARN(kAgentTarget, "opening the window: {}", "the program's own file: " + ec.message());
    return;
  }
  std::vector<std::string> args = window_program_args(server, remote_settings);
  std::string program = exe.string();
  // Holds bare pointers into `program` and `args`, so neither may change or go away before
  // posix_spawn returns. The list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so `err` is what is reported and not errno.
  const int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    TVX_WARN(kAgentTarget, "opening the window: {}", std::strerror(err));
    return;
  }
  // Waits for the child so that it does not stay a zombie once its window closes, without holding
  // up the caller. `pid` is captured by value because this function returns first. A wait broken
  // by a signal is taken up again.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The menu draws with the windows' fonts, in the same order.
void set_menu_fonts() {
  std::vector<os::MenuFont> fonts;
  for (const FontFace& f : font_faces(Family::proportional)) fonts.push_back({f.file, f.face});
  os::set_menu_fonts(std::move(fonts));
}

}  // namespace

std::string_view action_name(TrayMenuAction action) {
  switch (action) {
    case TrayMenuAction::Disconnect: return "Disconnect";
    case TrayMenuAction::Share: return "Share";
    case TrayMenuAction::Settings: return "Settings";
    case TrayMenuAction::ToggleStartAtLogin: return "ToggleStartAtLogin";
    case TrayMenuAction::Stop: return "Stop";
    case TrayMenuAction::TogglePause: return "TogglePause";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new action lacks its case.
  return "?";
}

// A plain search through a handful of rows. An id that is not in the list gives nullopt, and the
// menu handlers then deliver nothing.
std::optional<TrayMenuAction> find_tray_action(const TrayActionList& list, std::string_view id) {
  for (const auto& [item, action] : list) {
    if (item == id) return action;
  }
  return std::nullopt;
}

// The callbacks look up the login item at each call instead of keeping a result, so they follow
// changes made elsewhere. If the lookup fails, `enabled` and `exists` both answer false.
LoginTaskControl program_login_task() {
  LoginTaskControl c;
  c.enabled = [] {
    auto item = login_item_paths();
    return item.ok() && login_task_enabled(item->task_name);
  };
  c.set = [](bool wanted) { return set_start_at_login(wanted); };
  c.exists = [] {
    auto item = login_item_paths();
    return item.ok() && login_task_exists(item->task_name);
  };
  return c;
}

namespace {

// The two login items as the login task stands: with no task the switch is
// greyed out and tells how to set one up; `enabled` is the task's state
// when it was just read.
void show_login_items(const Tray::LoginItems& items, const LoginTaskControl& login, std::optional<bool> enabled) {
  // Without an `exists` callback the task counts as present. A missing task wins over `enabled`:
  // even if true was passed in, the switch shows unchecked and the last row reads plain "Stop".
  const bool exists = login.exists ? login.exists() : true;
  const bool on = exists && (enabled ? *enabled : (login.enabled ? login.enabled() : false));
  // `items` is const, so the setters are called on copies; this relies on a copied item still
  // standing for the same menu row.
  auto start = items.start_at_login_item;
  auto stop = items.stop_item;
  start.set_checked(on);
  start.set_enabled(exists);
  start.set_text(exists ? "Start at login" : kStartAtLoginNotSetUp);
  stop.set_text(on ? kStopAtLoginText : "Stop");
}

}  // namespace

Result<BuiltTray> build_remote_run_tray(std::string computer_name, LoginTaskControl login,
                                        std::function<void(TrayMenuAction)> deliver) {
  // Read once, for the first texts and again for show_login_items below, which saves a second
  // query of the login task.
  const bool at_login = login.enabled ? login.enabled() : false;
  auto status = os::MenuItem::text({}, false);
  auto disconnect = os::MenuItem::text("Disconnect", false);
  auto share = os::MenuItem::text("Share this screen\u2026", true);
  auto settings = os::MenuItem::text("Remote access\u2026", true);
  auto start_at_login = os::MenuItem::check("Start at login", true, at_login);
  auto stop = os::MenuItem::text(at_login ? kStopAtLoginText : "Stop", true);
  os::Menu menu;
  // A null entry stands for a separator, so this array is the menu's layout from top to bottom.
  const os::MenuItem* rows[] = {&status, &disconnect, nullptr, &share, &settings, nullptr, &start_at_login, &stop};
  for (const os::MenuItem* item : rows) {
    TVX_CHECK(menu.append(item != nullptr ? *item : os::MenuItem::separator()));
  }
  TrayActionList actions = {{disconnect.id(), TrayMenuAction::Disconnect},
                            {share.id(), TrayMenuAction::Share},
                            {settings.id(), TrayMenuAction::Settings},
                            {start_at_login.id(), TrayMenuAction::ToggleStartAtLogin},
                            {stop.id(), TrayMenuAction::Stop}};
  // The handler keeps its own copy of the list, because the original is moved into the result at
  // the end.
  os::set_menu_event_handler([actions, deliver = std::move(deliver)](const std::string& id) {
    if (auto action = find_tray_action(actions, id)) deliver(*action);
  });
  set_menu_fonts();
  // The icon starts as not connected, matching the `false` given to the Tray below.
  // show_tray_state redraws only when that flag changes, so the two must agree.
  TVX_TRY(auto icon, os::TrayIcon::create("tolvexan", std::move(menu), draw_tray_icon_image(false)));
  const Tray::LoginItems login_items{start_at_login, stop};
  show_login_items(login_items, login, at_login);
  // A login task set up or removed from a terminal meanwhile shows when the
  // menu opens next.
  icon.set_menu_opening_handler([login_items, login] { show_login_items(login_items, login, std::nullopt); });
  // `login` may be moved only here, after the menu-opening handler has taken its copy. That
  // handler passes no known state, so each opening reads the task afresh.
  BuiltTray built{Tray{std::move(icon), std::move(computer_name), proto::State::Starting{}, status, disconnect,
                       login_items, std::nullopt, false, std::move(login)},
                  std::move(actions)};
  // The status row was made with an empty text; this call fills it and the tooltip.
  show_tray_state(built.tray, proto::State::Starting{});
  return built;
}

// The same steps as build_remote_run_tray, but with a pause row in place of the two login rows.
// The Tray therefore has no login items and an empty LoginTaskControl, which later code must allow
// for.
Result<BuiltTray> build_service_tray(std::string computer_name, std::function<void(TrayMenuAction)> deliver) {
  auto status = os::MenuItem::text({}, false);
  auto disconnect = os::MenuItem::text("Disconnect", false);
  auto share = os::MenuItem::text("Share this screen\u2026", true);
  auto settings = os::MenuItem::text("Remote access\u2026", true);
  auto pause = os::MenuItem::text(kPauseText, true);
  os::Menu menu;
  const os::MenuItem* rows[] = {&status, &disconnect, nullptr, &share, &settings, nullptr, &pause};
  for (const os::MenuItem* item : rows) {
    TVX_CHECK(menu.append(item != nullptr ? *item : os::MenuItem::separator()));
  }
  TrayActionList actions = {{disconnect.id(), TrayMenuAction::Disconnect},
                            {share.id(), TrayMenuAction::Share},
                            {settings.id(), TrayMenuAction::Settings},
                            {pause.id(), TrayMenuAction::TogglePause}};
  os::set_menu_event_handler([actions, deliver = std::move(deliver)](const std::string& id) {
    if (auto action = find_tray_action(actions, id)) deliver(*action);
  });
  set_menu_fonts();
  // Where no notification area runs there is nothing to show: the service
  // keeps remote access without the icon, and `remote status` tells its state.
  TVX_TRY(auto icon, os::TrayIcon::create("tolvexan", std::move(menu), draw_tray_icon_image(false)));
  BuiltTray built{Tray{std::move(icon), std::move(computer_name), proto::State::Starting{}, status, disconnect,
                       std::nullopt, pause, false, LoginTaskControl{}},
                  std::move(actions)};
  show_tray_state(built.tray, proto::State::Starting{});
  return built;
}

namespace {

// The menu and the tooltip are at most 520 pixels wide at 96 dpi (twice
// that at 192) with a 13-pixel font, and a longer row is cut at the edge. A
// name in them is kept to 40 columns, an East Asian wide character or an
// emoji taking two, so that the words around it always show.
constexpr float kNameColumns = 40;

// True for the characters counted as two columns, so "a界" takes three. Everything outside these
// ranges counts as one, combining marks included.
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// A name as the tray draws it: shortened with "…", then shaped and in the
// order that it is seen (the menu's painter draws glyph by glyph from left
// to right), on its own, so that the sentence around it stays as it reads.
std::string shown_in_tray(std::string_view name) {
  // Shortening comes first because it works on logical text. After reordering, the end of the
  // string need not be the end of the name, and the cut could take away its beginning.
  const std::string fitted = fit_to_width(name, kNameColumns, [](std::string_view t) {
    float columns = 0;
    // `next` moves `at` past the character that it returns; the loop has no other step.
    for (std::size_t at = 0; at < t.size();) columns += wide(base::utf8::next(t, at)) ? 2.0f : 1.0f;
    return columns;
  });
  return needs_visual_order(fitted) ? visual_text_for_painter(fitted) : fitted;
}

}  // namespace

std::string tray_helper_name(const proto::Person& helper) {
  // A name of nothing but blanks counts as missing, and the email is shown instead.
  return base::text::strip_control(base::utf8::trim(helper.name).empty() ? helper.email : helper.name);
}

// The helper is named when connected, the computer in the other states. Each name is put into
// visual order by itself before the fixed words are added; ordering the finished sentence could
// move those words around a right-to-left name. A state not tested for here reads as starting.
std::string tray_state_text(const proto::State& state, std::string_view name) {
  const std::string n = shown_in_tray(base::text::strip_control(name));
  if (const auto* c = state.get<proto::State::Connected>()) return shown_in_tray(tray_helper_name(c->helper)) + " is connected";
  if (state.get<proto::State::Online>() != nullptr) return n + " \u00B7 online";
  if (state.get<proto::State::Offline>() != nullptr) return n + " \u00B7 offline, retrying";
  if (state.get<proto::State::Paused>() != nullptr) return n + " \u00B7 paused";
  return n + " \u00B7 starting\u2026";
}

// The one place where a state reaches the screen. Texts are refreshed at every call, since the
// name may have changed while the state did not; the icon is redrawn only when the connection
// comes or goes.
void show_tray_state(Tray& tray, const proto::State& state) {
  tray.state = state;
  const std::string text = tray_state_text(state, tray.computer_name);
  (void)tray.icon.set_tooltip("tolvexan: " + text);
  tray.status_item.set_text(text);
  const auto* connected_state = state.get<proto::State::Connected>();
  // The row can be clicked only during a connection, and then it names the helper who would be
  // disconnected.
  tray.disconnect_item.set_enabled(connected_state != nullptr);
  tray.disconnect_item.set_text(connected_state ? "Disconnect " + shown_in_tray(tray_helper_name(connected_state->helper))
                                                : std::string("Disconnect"));
  // Only the service's tray has this row. It offers the opposite of the present state.
  if (tray.pause_item) {
    tray.pause_item->set_text(state.get<proto::State::Paused>() ? "Resume remote access" : kPauseText);
  }
  const bool connected = connected_state != nullptr;
  if (connected == tray.connected) return;
  tray.connected = connected;
  (void)tray.icon.set_icon(draw_tray_icon_image(connected));
  TVX_INFO(kTrayTarget, "tray icon connected={}", connected);
}

void set_tray_computer_name(Tray& tray, std::string name) {
  tray.computer_name = std::move(name);
  // A copy, because show_tray_state assigns its argument to tray.state and would otherwise be
  // given that same object.
  const proto::State current = tray.state;
  show_tray_state(tray, current);
}

// The end of a connection shows as online, the same as coming online. A new host name keeps the
// current state, and events not listed leave the tray as it is.
void apply_agent_event_to_tray(Tray& tray, const host::HostEvent& event) {
  if (const auto* c = event.get<host::HostEvent::Connected>()) {
    show_tray_state(tray, proto::State::Connected{c->helper});
  } else if (event.get<host::HostEvent::Ended>() || event.get<host::HostEvent::Online>()) {
    show_tray_state(tray, proto::State::Online{});
  } else if (event.get<host::HostEvent::Offline>()) {
    show_tray_state(tray, proto::State::Offline{});
  } else if (const auto* n = event.get<host::HostEvent::HostName>()) {
    set_tray_computer_name(tray, n->name);
  }
}

void toggle_start_at_login_item(Tray& tray) {
  auto read_back = [&tray] { return tray.login.enabled ? tray.login.enabled() : false; };
  // The wish is the opposite of what the login task reports now, not of the check mark, which may
  // be out of date.
  const bool wanted = !read_back();
  bool now = false;
  // A missing setter is treated like a failed change, so both take the same path below.
  Result<bool> changed = tray.login.set ? tray.login.set(wanted) : Result<bool>(Error("no login task"));
  if (changed.ok()) {
    now = *changed;
    TVX_INFO(kTrayTarget, "start at login on={}", now);
  } else {
    TVX_WARN(kTrayTarget, "start at login: {}", error_chain(changed.error()));
    // After a failure the real state is read again: if the task was off and could not be switched
    // on, the row goes back to unchecked.
    now = read_back();
  }
  // The service's tray has no such rows to refresh.
  if (!tray.login_items) return;
  show_login_items(*tray.login_items, tray.login, now);
}

// The arguments after the program's own name. With remote_settings they are --server, the server,
// remote, settings; without it only the first two.
std::vector<std::string> window_program_args(const std::string& server, bool remote_settings) {
  std::vector<std::string> args = {"--server", server};
  if (remote_settings) {
    args.emplace_back("remote");
    args.emplace_back("settings");
  }
  return args;
}

void open_window_program(const std::string& server, bool remote_settings) {
  spawn_window_program(server, remote_settings);
}

// Draws the 36 by 36 icon as RGBA: glyph colour mixed over a dark background, with rounded corners
// cut by the alpha channel. The glyph's colour and the strength of its arcs depend on `connected`.
os::TrayImage draw_tray_icon_image(bool connected) {
  constexpr int kSize = 36;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kSize) * kSize * 4);
  const double glyph[3] = {connected ? 255.0 : 21.0, connected ? 138.0 : 242.0, connected ? 128.0 : 253.0};
  const double background[3] = {13, 20, 26};
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      double sum = 0;
      for (int i = 0; i < 4; ++i) {
        // Sixteen samples a pixel, at 0.125, 0.375, 0.625 and 0.875 each way, smooth the glyph's
        // edges.
        for (int j = 0; j < 4; ++j) sum += sample_weight(c + 0.125 + 0.25 * i, r + 0.125 + 0.25 * j, connected);
      }
      const long m = std::clamp<long>(std::lround(sum / 16 * 255), 0, 255);
      const double e = static_cast<double>(m) / 255;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(r) * kSize + c) * 4];
      // With 8 of 16 samples covered, m is 128 and e about 0.502, so red when connected is 255 *
      // 0.502 + 13 * 0.498, or 134.
      for (int k = 0; k < 3; ++k) p[k] = icon_channel(glyph[k] * e + background[k] * (1 - e));
      const double px = c + 0.5, py = r + 0.5;
      // The distance is taken from the nearest point of the square from 8 to 28. Along the sides
      // it is a straight distance; at the corners it gives a radius of 8.
      const double qx = px - std::min(28.0, std::max(8.0, px));
      const double qy = py - std::min(28.0, std::max(8.0, py));
      const double d = std::sqrt(qx * qx + qy * qy);
      // Alpha falls from full to nothing across one pixel around that radius. Pixel (2, 2) has d =
      // 7.78 and gets 184, while the corner pixel (0, 0) has d = 10.6 and gets 0.
      p[3] = icon_channel(std::min(1.0, std::max(0.0, 0.5 - (d - 8))) * 255);
    }
  }
  auto image = os::TrayImage::from_rgba(std::move(rgba), kSize, kSize);
  // The buffer is sized from kSize above, so a refusal would mean a mistake in this function and
  // not a condition for callers to handle.
  if (!image.ok()) throw std::logic_error("glyph size");
  return std::move(*image);
}

}  // namespace tolvexan::desktop::ui
