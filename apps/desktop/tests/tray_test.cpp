// The tray of remote access: its picture, its texts for each state, what its
// menu actions do, the window-less loop's handler and the banner window's
// logic. The icon itself needs an X server with a notification area: each
// test here that builds one runs a private Xvfb and owns the tray selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "../../../tests/support/xvfb.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/remote/service_tray.hpp"
#include "desktop/system/status_pipe.hpp"
#include "desktop/ui/agent.hpp"
#include "desktop/ui/tray.hpp"
#include "desktop/ui/tray_loop.hpp"
#include "scoped_env.hpp"
#include "tolvexan/os/task_scheduler.hpp"
#include "tray_owner.hpp"

namespace tolvexan::desktop::ui {
namespace {

// Points at the four RGBA bytes of column `c` in row `r`, stored row after row: in a picture 36
// wide, column 18 of row 22 starts at byte (22 * 36 + 18) * 4 = 3240. The range is not checked,
// and the pointer is good only while the image keeps its buffer.
const std::uint8_t* pixel(const os::TrayImage& image, int c, int r) {
  return &image.rgba[(static_cast<std::size_t>(r) * image.width + c) * 4];
}

TEST(TrayIconImage, IsTheRoundedSquareWithTheArrowAndArcs) {
  const auto idle = draw_tray_icon_image(false);
  const auto busy = draw_tray_icon_image(true);
  ASSERT_EQ(idle.width, 36u);
  ASSERT_EQ(idle.height, 36u);
  EXPECT_EQ(pixel(idle, 0, 0)[3], 0) << "the rounded corner is transparent";
  EXPECT_EQ(pixel(idle, 18, 18)[3], 255);
  const std::uint8_t* bg = pixel(idle, 4, 28);
  EXPECT_EQ(std::vector<int>(bg, bg + 4), (std::vector<int>{13, 20, 26, 255}));
  // Inside the arrow: the glyph colour, cyan while idle and red while connected.
  EXPECT_EQ(std::vector<int>(pixel(idle, 18, 22), pixel(idle, 18, 22) + 3), (std::vector<int>{21, 242, 253}));
  EXPECT_EQ(std::vector<int>(pixel(busy, 18, 22), pixel(busy, 18, 22) + 3), (std::vector<int>{255, 138, 128}));
  // The arcs are dimmed while idle; the alpha never depends on the look.
  bool arcs_differ = false;
  for (int r = 0; r < 36; ++r) {
    for (int c = 0; c < 36; ++c) {
      EXPECT_EQ(pixel(idle, c, r)[3], pixel(busy, c, r)[3]);
      // Looks only at the top left part, where the arcs are; one pixel with another green value is
      // enough to show that the two looks differ there.
      if (r < 12 && c < 14 && pixel(idle, c, r)[1] != pixel(busy, c, r)[1]) arcs_differ = true;
    }
  }
  EXPECT_TRUE(arcs_differ);
}

TEST(TrayTexts, StateTextsByState) {
  const proto::Person named{"ann@example.com", " Ann "};
  // A name of nothing but white space, the no-break space included, counts as no name, so the
  // email takes its place.
  const proto::Person blank{"bo@example.com", " \u00A0 "};
  struct Case {
    proto::State state;
    std::string text;
  } cases[] = {
      {proto::State::Starting{}, "office \u00B7 starting\u2026"},
      {proto::State::Online{}, "office \u00B7 online"},
      {proto::State::Offline{}, "office \u00B7 offline, retrying"},
      {proto::State::Paused{}, "office \u00B7 paused"},
      {proto::State::Connected{named}, " Ann  is connected"},  // shown as given, spaces and all
      {proto::State::Connected{blank}, "bo@example.com is connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_state_text(c.state, "office"), c.text);

  // The menu's painter draws glyph by glyph from left to right at a bounded
  // width: a name comes in the order that it is seen, Arabic joined, and
  // shortened with "…" so that the words after it stay.
  const struct {
    const char* what;
    proto::State state;
    std::string name;
    std::string text;
  } names[] = {
      {"Hebrew, its first letter at the right", proto::State::Offline{}, "\u05D5\u05DE\u05DD",
       "\u05DD\u05DE\u05D5 \u00B7 offline, retrying"},
      {"Arabic, joined", proto::State::Online{}, "\u0633\u0644\u0645", "\uFEE2\uFEE0\uFEB3 \u00B7 online"},
      {"a helper in Hebrew", proto::State::Connected{proto::Person{"m@example.com", "\u05DE\u05E9\u05D4"}}, "office",
       "\u05D4\u05E9\u05DE is connected"},
      {"64 Latin letters", proto::State::Offline{}, "Workstation-of-the-accounts-department-second-floor-east-wing-01",
       "Workstation-of-the-accounts-department-\u2026 \u00B7 offline, retrying"},
      {"CJK, two columns each", proto::State::Online{},
       "\u4f1a\u8ba1\u90e8\u7684\u529e\u516c\u5ba4\u7535\u8111\u4f1a\u8ba1\u90e8\u7684\u529e\u516c\u5ba4\u7535"
       "\u8111\u4f1a\u8ba1\u90e8",
       "\u4f1a\u8ba1\u90e8\u7684\u529e\u516c\u5ba4\u7535\u8111\u4f1a\u8ba1\u90e8\u7684\u529e\u516c\u5ba4\u7535"
       "\u8111\u4f1a\u2026 \u00B7 online"},
      {"an emoji, as it is", proto::State::Online{}, "Desk \U0001F600", "Desk \U0001F600 \u00B7 online"},
  };
  // Both shortened names agree with a limit of 40 columns. The Latin one keeps 39 letters and the
  // ellipsis. The CJK one keeps 19 characters, 38 columns, and the ellipsis makes 39; a twentieth
  // character would make 41. The full CJK name is 21 characters, 42 columns.
  for (const auto& c : names) EXPECT_EQ(tray_state_text(c.state, c.name), c.text) << c.what;
  EXPECT_EQ(window_program_args("http://s", false), (std::vector<std::string>{"--server", "http://s"}));
  EXPECT_EQ(window_program_args("http://s", true),
            (std::vector<std::string>{"--server", "http://s", "remote", "settings"}));
}

// A private X server whose tray selection a bare window owns.
class TrayOnX : public ::testing::Test {
 protected:
  // The order matters: the server has to run before DISPLAY can name it, and the selection has to
  // be owned before a test builds its icon. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string error;
    server_ = test::Xvfb::start(&error, "640x480x24");
    ASSERT_TRUE(server_) << error;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    // The program's login task is looked up in folders of this test's own.
    const auto folder = std::filesystem::path(::testing::TempDir()) / "tolvexan_tray_on_x";
    // Emptied first, since the folder has a fixed name and files from an earlier test or run would
    // otherwise still be in it.
    std::filesystem::remove_all(folder);
    env_.set("TOLVEXAN_SYSTEM_ROOT", (folder / "system").string());
    env_.set("TOLVEXAN_CONFIG_DIR", (folder / "config").string());
    owner_ = testing::own_tray_selection(server_->display());
    ASSERT_TRUE(owner_);
  }
  void TearDown() override {
    // The callback that build() hands over captures this fixture, so no handler may stay set once
    // the fixture is gone.
    os::set_menu_event_handler({});
    // The owner goes before the server: Xlib ends the whole process when it finds its connection
    // broken, which closing a display after its server has died would bring about.
    owner_.reset();
    server_.reset();
    ::unsetenv("DISPLAY");
  }

  // The default argument is evaluated at each call, so it comes after whatever a test has changed
  // in the environment. The check inside is an EXPECT because ASSERT needs a function that returns
  // void.
  BuiltTray build(LoginTaskControl login = program_login_task()) {
    auto built = build_remote_run_tray("office", std::move(login), [this](TrayMenuAction a) { delivered_.push_back(a); });
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
    return std::move(built).value();
  }

  testing::ScopedEnv env_;
  std::optional<test::Xvfb> server_;
  std::shared_ptr<void> owner_;
  std::vector<TrayMenuAction> delivered_;
};

TEST_F(TrayOnX, MenuOfRemoteRunFollowsTheSession) {
  BuiltTray built = build();
  Tray& tray = built.tray;
  ASSERT_EQ(built.actions.size(), 5u);
  EXPECT_EQ(find_tray_action(built.actions, tray.disconnect_item.id()), TrayMenuAction::Disconnect);
  EXPECT_EQ(find_tray_action(built.actions, tray.login_items->stop_item.id()), TrayMenuAction::Stop);
  EXPECT_EQ(find_tray_action(built.actions, tray.status_item.id()), std::nullopt) << "the status row does nothing";
  // Without a login task: unchecked, and plain "Stop".
  EXPECT_FALSE(tray.login_items->start_at_login_item.checked());
  EXPECT_EQ(tray.login_items->stop_item.text(), "Stop");
  EXPECT_EQ(tray.status_item.text(), "office \u00B7 starting\u2026");
  EXPECT_FALSE(tray.disconnect_item.enabled());
  EXPECT_FALSE(tray.status_item.enabled());

  const proto::Person ann{"ann@example.com", "Ann"};
  // The events run on one tray in sequence, so each check also covers what the earlier events left
  // behind. Connected names the person in two items and enables Disconnect; Ended has to undo all
  // of that, or the menu would still offer to disconnect someone who has left.
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::Online{}});
  EXPECT_EQ(tray.status_item.text(), "office \u00B7 online");
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::Connecting{ann}});
  EXPECT_EQ(tray.status_item.text(), "office \u00B7 online") << "Connecting leaves the tray as it was";
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::Connected{ann}});
  EXPECT_EQ(tray.status_item.text(), "Ann is connected");
  EXPECT_EQ(tray.disconnect_item.text(), "Disconnect Ann");
  EXPECT_TRUE(tray.disconnect_item.enabled());
  EXPECT_TRUE(tray.connected);
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::Ended{"over"}});
  EXPECT_EQ(tray.status_item.text(), "office \u00B7 online");
  EXPECT_EQ(tray.disconnect_item.text(), "Disconnect");
  EXPECT_FALSE(tray.disconnect_item.enabled());
  EXPECT_FALSE(tray.connected);
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::Offline{"gone"}});
  // The new name arrives while offline, and the row is built again from the state the tray
  // remembers: the name changes, "offline, retrying" stays.
  apply_agent_event_to_tray(tray, host::HostEvent{host::HostEvent::HostName{"den"}});
  EXPECT_EQ(tray.status_item.text(), "den \u00B7 offline, retrying") << "a new name shows at once";
}

TEST_F(TrayOnX, StartAtLoginShowsWhatTheLoginTaskReadsBack) {
  // No login task: nothing to switch, and the item says why, greyed out;
  // were it clicked all the same, it stays unchecked and "Stop".
  BuiltTray failing = build();
  EXPECT_FALSE(failing.tray.login_items->start_at_login_item.enabled());
  EXPECT_EQ(failing.tray.login_items->start_at_login_item.text(),
            "Start at login (set it up with: tolvexan remote install)");
  failing.tray.login_items->start_at_login_item.set_checked(true);  // as a click would
  toggle_start_at_login_item(failing.tray);
  EXPECT_FALSE(failing.tray.login_items->start_at_login_item.checked());
  EXPECT_FALSE(failing.tray.login_items->start_at_login_item.enabled());
  EXPECT_EQ(failing.tray.login_items->stop_item.text(), "Stop");

  // A task that turns on.
  bool enabled = false;
  // Reads the switch, sets it and returns what it then is, and last answers true without looking
  // at anything. The lambdas refer to `enabled`, so copies of this control share one switch: the
  // tray built second finds on what the first one turned on.
  LoginTaskControl login{[&] { return enabled; }, [&](bool wanted) -> Result<bool> {
                           enabled = wanted;
                           return enabled;
                         },
                         [] { return true; }};
  BuiltTray working = build(login);
  // No set_checked() comes first here: the toggle turns the task on although the item is still
  // unchecked, and the item then follows the result.
  toggle_start_at_login_item(working.tray);
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(working.tray.login_items->start_at_login_item.checked());
  EXPECT_EQ(working.tray.login_items->stop_item.text(), "Stop until next login");
  // Built while the task is on: checked, "Stop until next login".
  BuiltTray at_login = build(login);
  EXPECT_TRUE(at_login.tray.login_items->start_at_login_item.checked());
  EXPECT_EQ(at_login.tray.login_items->stop_item.text(), "Stop until next login");

  // The program's own: the login task of the (emulated) Task Scheduler.
  env_.set("HOME", (std::filesystem::path(::testing::TempDir()) / "tolvexan_tray_on_x" / "home").string());
  // Under the XDG rules a value from outside would win over the .config folder in HOME, so it is
  // removed and the HOME set above decides.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  auto item = login_item_paths();
  ASSERT_TRUE(item.ok()) << item.error().to_string();
  // The definition goes in as little-endian UTF-16 text, which the bytes FF FE announce as its
  // byte order mark.
  const std::string definition = "\xFF\xFE" + os::utf8_to_utf16le(login_task_definition("u", "/bin/true", ""));
  ASSERT_TRUE(os::TaskScheduler().create(item->task_name, definition).ok());
  // Built only after the task exists, because the item's check mark and its enabled state are
  // taken from the task when the tray is made.
  BuiltTray real = build();
  EXPECT_TRUE(real.tray.login_items->start_at_login_item.checked());
  EXPECT_TRUE(real.tray.login_items->start_at_login_item.enabled());
  EXPECT_EQ(real.tray.login_items->start_at_login_item.text(), "Start at login");
  toggle_start_at_login_item(real.tray);
  // Asks for the task itself and not the menu item, to show that the click reached the scheduler.
  EXPECT_FALSE(login_task_enabled(item->task_name));
  EXPECT_FALSE(real.tray.login_items->start_at_login_item.checked());
  EXPECT_EQ(real.tray.login_items->stop_item.text(), "Stop");
}

TEST_F(TrayOnX, LoopHandlerActsOnEveryEvent) {
  BuiltTray built = build();
  auto [disconnect_tx, disconnect_rx] = base::unbounded_channel<base::Unit>();
  auto [commands_tx, commands_rx] = base::unbounded_channel<proto::CommandKind>();
  std::string printed;
  std::vector<std::pair<std::string, bool>> opened;
  // The first member, the command sender, starts out empty, so the first Disconnect goes to the
  // session's own channel. Once it is set further down, the same click becomes a command instead.
  TrayLoopState state{std::nullopt, std::move(disconnect_tx), std::move(built.tray), "http://s",
                      base::CancellationToken(), std::nullopt, [&](std::string_view t) { printed += t; }};
  state.open_window = [&](const std::string& server, bool settings) { opened.emplace_back(server, settings); };
  bool exit = false;
  // `exit` is shared by all the calls, so it shows whether any event so far asked the loop to end.
  auto on = [&](TrayEvent e) { tray_loop_on_event(state, std::move(e), exit); };

  on({TrayEvent::Menu{TrayMenuAction::Disconnect}});
  EXPECT_TRUE(disconnect_rx.try_recv().has_value());
  on({TrayEvent::Menu{TrayMenuAction::Share}});
  on({TrayEvent::Menu{TrayMenuAction::Settings}});
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, bool>>{{"http://s", false}, {"http://s", true}}));
  on({TrayEvent::Menu{TrayMenuAction::TogglePause}});  // not in this menu: nothing
  EXPECT_FALSE(commands_rx.try_recv().has_value());

  // Beside the service: Disconnect and the pause item become commands.
  state.commands = commands_tx;
  // What the pause item sends depends on the state shown at the moment of the click. Paused makes
  // it Resume; the lost pipe that follows puts the tray back to starting, so the same item then
  // sends Pause.
  on({TrayEvent::Service{proto::Status{"den", proto::State::Paused{}}}});
  EXPECT_EQ(state.tray.status_item.text(), "den \u00B7 paused");
  on({TrayEvent::Menu{TrayMenuAction::TogglePause}});
  on({TrayEvent::Service{std::nullopt}});
  EXPECT_EQ(state.tray.status_item.text(), "den \u00B7 starting\u2026") << "a lost pipe keeps the name";
  on({TrayEvent::Menu{TrayMenuAction::TogglePause}});
  on({TrayEvent::Menu{TrayMenuAction::Disconnect}});
  EXPECT_EQ(commands_rx.try_recv(), proto::CommandKind::Resume);
  EXPECT_EQ(commands_rx.try_recv(), proto::CommandKind::Pause);
  EXPECT_EQ(commands_rx.try_recv(), proto::CommandKind::Disconnect);
  // With a command sender in place the click must not also go to the session's own channel, or it
  // would be handled twice.
  EXPECT_FALSE(disconnect_rx.try_recv().has_value());

  // Stop and Quit cancel the run but keep the loop until the run's end.
  on({TrayEvent::Menu{TrayMenuAction::Stop}});
  on({TrayEvent::Quit{}});
  EXPECT_EQ(printed, "Stopped from the tray icon.\nStopping\u2026\n");
  EXPECT_TRUE(state.cancel.is_cancelled());
  EXPECT_FALSE(exit);
  // A Stop event carries the run's outcome, and an empty one means success. The second replaces
  // the error of the first.
  on({TrayEvent::Stop{Error("first")}});
  on({TrayEvent::Stop{std::nullopt}});
  EXPECT_TRUE(exit);
  ASSERT_TRUE(state.outcome.has_value());
  EXPECT_TRUE(state.outcome->ok()) << "the last outcome wins";
}

TEST_F(TrayOnX, PostedEventsReachTheRunningLoop) {
  BuiltTray built = build();
  auto cell = std::make_shared<TrayProxySlot>();
  post_to_event_loop(cell, {TrayEvent::Quit{}});  // no loop yet: dropped at once
  auto loop = TrayEventLoop::create();
  ASSERT_TRUE(loop.ok()) << loop.error().to_string();
  {
    // Posting threads read the proxy from this slot, so it is set under the slot's mutex. From
    // here on, events reach the loop instead of being dropped.
    std::lock_guard lock(cell->mutex);
    cell->proxy = loop->proxy();
  }
  // run() keeps this thread busy until Stop arrives, so the events have to come from another one.
  std::thread poster([cell] {
    post_to_event_loop(cell, {TrayEvent::Host{host::HostEvent{host::HostEvent::Online{}}}});
    post_to_event_loop(cell, {TrayEvent::Stop{std::nullopt}});
  });
  std::vector<std::size_t> seen;
  auto ran = loop->run(built.tray.icon, [&](TrayEvent e, bool& exit) {
    // Records which alternative of the event arrived: Host is 0 and Stop is 3. A Quit that had
    // been kept from before the loop would add an entry of its own.
    seen.push_back(e.value.index());
    if (std::holds_alternative<TrayEvent::Stop>(e.value)) exit = true;
  });
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable terminates the program.
  poster.join();
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 3})) << "the early Quit was dropped";
}

// Stands in for the update watcher: the notice goes once `go` is cancelled.
base::Task<void> notice_when_told(base::CancellationToken go, base::OneshotSender<base::Unit> notice) {
  co_await go.cancelled();
  (void)std::move(notice).send(base::Unit{});
}

// Runs a full circle through a real pipe. The server's Online status reaches the icon, the test
// then clicks the pause item, and the Pause command travels back to the service thread, which
// answers with the Paused status. When the icon shows that, the service thread releases the update
// notice, and the agent stops the loop with the outcome that stands for an installed update.
TEST_F(TrayOnX, AgentBesideTheServiceShowsItsStatusAndAsksItToPause) {
  using namespace std::chrono_literals;
  auto cell = std::make_shared<TrayProxySlot>();
  // The callback holds its own reference to the slot and only posts, so a click is handled inside
  // the loop like any other event.
  auto built =
      build_service_tray("office", [cell](TrayMenuAction a) { post_to_event_loop(cell, {TrayEvent::Menu{a}}); });
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  Tray& tray = built->tray;
  ASSERT_TRUE(tray.pause_item.has_value());
  EXPECT_FALSE(tray.login_items.has_value()) << "no Start at login and no Stop beside the service";
  ASSERT_EQ(built->actions.size(), 4u);
  EXPECT_EQ(built->actions[0].second, TrayMenuAction::Disconnect);
  EXPECT_EQ(built->actions[3], std::make_pair(tray.pause_item->id(), TrayMenuAction::TogglePause));
  EXPECT_EQ(tray.pause_item->text(), "Pause remote access (until resumed or a restart)");
  EXPECT_EQ(tray.status_item.text(), "office \u00B7 starting\u2026");

  // The service's side of the pipe.
  base::Runtime runtime(2);
  auto [status_tx, status_rx] = base::watch(proto::Status{"den", proto::State::Online{}});
  auto [service_tx, service_rx] = base::unbounded_channel<proto::CommandKind>();
  base::CancellationToken server_stop;
  auto server = runtime.spawn(desktop::system::run_status_pipe_server(std::move(status_rx), std::move(service_tx),
                                                                     desktop::system::status_pipe_path(), server_stop));

  auto loop = TrayEventLoop::create();
  ASSERT_TRUE(loop.ok()) << loop.error().to_string();
  {
    std::lock_guard lock(cell->mutex);
    cell->proxy = loop->proxy();
  }
  auto [commands_tx, commands_rx] = base::unbounded_channel<proto::CommandKind>();
  // The reverse of the earlier test: a command sender and no disconnect channel. The tray is moved
  // in, so `tray` must not be used after this; the live one is `state.tray`.
  TrayLoopState state{commands_tx, std::nullopt, std::move(tray), "http://s", base::CancellationToken(), std::nullopt,
                      nullptr};
  base::CancellationToken go;
  TrayAgentParts parts;
  // Replaces the update watcher, so the moment of the "update" is set by `go` and not by anything
  // installed.
  parts.update_loop = [go](std::string, SessionActive, base::OneshotSender<base::Unit> notice) {
    return notice_when_told(go, std::move(notice));
  };
  (void)runtime.spawn(tray_agent_pipe_task("http://s", cell, std::move(commands_rx), state.cancel, parts));

  // The service: a Pause from the icon turns into the paused status; once
  // the icon shows it, an installed update ends the agent.
  std::promise<void> paused_shown;
  std::optional<proto::CommandKind> asked;
  std::thread service([&, &status_tx = status_tx, &service_rx = service_rx] {
    // Gives up after 10 seconds, in which case `asked` stays empty and the check at the end fails.
    asked = service_rx.recv_blocking(10s);
    status_tx.send(proto::Status{"den", proto::State::Paused{}});
    if (paused_shown.get_future().wait_for(10s) == std::future_status::ready) {
      go.cancel();
    } else {
      // Without this Stop the loop would go on waiting for an end that never comes, and the test
      // would hang instead of failing.
      post_to_event_loop(cell, {TrayEvent::Stop{Error("the paused status never showed")}});
    }
  });
  std::vector<std::string> shown;
  bool pause_clicked = false, paused_seen = false;
  auto ran = loop->run(state.tray.icon, [&](TrayEvent e, bool& exit) {
    // Worked out before the event is moved into the handler on the next line.
    const bool from_service = std::holds_alternative<TrayEvent::Service>(e.value);
    tray_loop_on_event(state, std::move(e), exit);
    if (!from_service) return;
    shown.push_back(state.tray.status_item.text());
    // The flag limits this to one click; a second while Online would send another Pause.
    if (state.tray.state.get<proto::State::Online>() && !pause_clicked) {
      pause_clicked = true;
      post_to_event_loop(cell, {TrayEvent::Menu{TrayMenuAction::TogglePause}});
    }
    // The flag also protects the promise, since set_value() throws when called a second time.
    if (state.tray.state.get<proto::State::Paused>() && !paused_seen) {
      paused_seen = true;
      EXPECT_EQ(state.tray.pause_item->text(), "Resume remote access");
      paused_shown.set_value();
    }
  });
  // Joined before the first ASSERT, for a return with the thread still joinable would terminate
  // the program. It also makes `asked` readable here without a lock.
  service.join();
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(asked, proto::CommandKind::Pause);
  // Exactly two entries: a pipe lost and found again in between would have added a row with
  // "starting…".
  EXPECT_EQ(shown, (std::vector<std::string>{"den \u00B7 online", "den \u00B7 paused"}));
  ASSERT_TRUE(state.outcome.has_value());
  ASSERT_FALSE(state.outcome->ok());
  EXPECT_TRUE(is_updated(state.outcome->error())) << state.outcome->error().to_string();
  // The server runs until it is told to stop, so it is cancelled only after the agent has finished
  // with the pipe.
  server_stop.cancel();
  EXPECT_TRUE(server.wait_blocking_for(5s));
}

// The banner window's logic without its window.
struct AgentFixture {
  AgentApp app;
  base::UnboundedSender<AgentEvent> events;
  base::Receiver<base::Unit> disconnects;
  std::string printed;
  // Every call to show in order, where `visible` keeps just the latest, so a test can tell one
  // call from several.
  std::vector<bool> shows;
  bool visible = false;
  bool closed = false;
  AgentWindowOps ops;

  // The callbacks capture `this`, so a fixture has to stay where it was built; a copied or moved
  // one would still act on the old object.
  AgentFixture() {
    auto [tx, rx] = base::unbounded_channel<AgentEvent>();
    auto [dtx, drx] = base::unbounded_channel<base::Unit>();
    events = std::move(tx);
    disconnects = std::move(drx);
    app.events_rx = std::move(rx);
    app.disconnect = std::move(dtx);
    app.outcome = std::make_shared<OutcomeSlot>();
    app.computer_name = "office";
    app.print = [this](std::string_view t) { printed += t; };
    ops.show = [this](bool v) {
      shows.push_back(v);
      visible = v;
    };
    ops.visible = [this] { return visible; };
    ops.close = [this] { closed = true; };
  }
  void send(AgentEvent e) { (void)events.send(std::move(e)); }
};

TEST(AgentWindow, StripShowsWhileSomeoneIsConnected) {
  AgentFixture f;
  const proto::Person ann{"ann@example.com", ""};
  // Set directly and not through show, so `shows` stays empty and the only entry checked below
  // comes from process_events().
  f.visible = true;  // the toolkit mapped the window on its own
  f.app.process_events(f.ops);
  EXPECT_EQ(f.shows, std::vector<bool>{false}) << "put away while nobody is connected";

  f.send({AgentEvent::Host{host::HostEvent{host::HostEvent::Connected{ann}}}});
  f.app.process_events(f.ops);
  EXPECT_TRUE(f.visible);
  ASSERT_TRUE(f.app.banner.has_value());
  EXPECT_EQ(f.app.banner->email, "ann@example.com");
  f.send({AgentEvent::Host{host::HostEvent{host::HostEvent::Offline{"lost"}}}});
  f.send({AgentEvent::Host{host::HostEvent{host::HostEvent::HostName{"den"}}}});
  // One call works through both queued events: the Offline hides the strip and the new name is
  // taken over while nobody is connected.
  f.app.process_events(f.ops);
  EXPECT_FALSE(f.visible);
  EXPECT_EQ(f.app.computer_name, "den");

  f.send({AgentEvent::Menu{TrayMenuAction::Disconnect}});
  f.send({AgentEvent::Menu{TrayMenuAction::Stop}});
  f.send({AgentEvent::Quit{}});
  // Again a single call for three events. Disconnect goes to the session's channel, while Stop and
  // Quit each print their line and cancel the token; none of them closes the window.
  f.app.process_events(f.ops);
  EXPECT_TRUE(f.disconnects.try_recv().has_value());
  EXPECT_EQ(f.printed, "Stopped from the menu bar; it starts again at the next login.\nStopping\u2026\n");
  EXPECT_TRUE(f.app.token.is_cancelled());
  EXPECT_FALSE(f.closed) << "the window waits for the session's end";

  f.send({AgentEvent::Finished{Error("removed")}});
  f.app.process_events(f.ops);
  EXPECT_TRUE(f.closed);
  // The outcome slot is shared through a pointer and carries its own mutex, so it is read under
  // the lock.
  std::lock_guard lock(f.app.outcome->mutex);
  ASSERT_TRUE(f.app.outcome->value.has_value());
  EXPECT_EQ(f.app.outcome->value->error().to_string(), "removed");
}

TEST(AgentWindow, ClosingWaitsForTheSessionsEndForAWhile) {
  AgentFixture late;
  // Sent from another thread, so it may come before or during the wait; since it is queued,
  // on_exit() finds it either way.
  std::thread finisher([&late] { late.send({AgentEvent::Finished{Result<void>()}}); });
  late.app.on_exit(std::chrono::seconds(5));
  finisher.join();
  EXPECT_TRUE(late.app.token.is_cancelled());
  EXPECT_TRUE(late.app.outcome->value.has_value());

  AgentFixture never;
  // A Quit is an event too, but it brings no result, so on_exit() has to wait on past it until its
  // 50 ms are over.
  never.send({AgentEvent::Quit{}});
  never.app.on_exit(std::chrono::milliseconds(50));
  EXPECT_FALSE(never.app.outcome->value.has_value()) << "no result in time: the caller sees success";
}

TEST(AgentWindow, BannerFailureNamesItsCause) {
  EXPECT_EQ(banner_failed_error(Error("no display")).to_string(), "the banner failed: no display");
}

}  // namespace
}  // namespace tolvexan::desktop::ui
