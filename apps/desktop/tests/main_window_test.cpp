// The main window's logic without a window: its events, commands, timers
// and second starts against a recording native window and fake workers.
#include "desktop/ui/main/window_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/runtime.hpp"
#include "desktop/account/account.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "scoped_env.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the native window. Actions that change the window are noted as words in `calls`,
// in order, so a test can compare a whole sequence at once. Copied text goes to `clipboard`
// instead, and repaint requests are ignored; neither may appear in `calls`, or the exact
// comparisons would break.
struct RecordingControls final : WindowControls {
  std::vector<std::string> calls;
  // The answer to `outer_position()`. A move is only recorded and never written back here, so this
  // stays at 100,200 until a test sets it, and a later "move 100,200" means the window went back
  // to where it was before the banner.
  std::optional<Point> position = Point{100, 200};
  // Wide enough to centre the 600-wide banner: (1280 - 600) / 2 = 340, hence the "move 340,44"
  // expected below. Tests narrow it or empty it to reach the other two placements.
  std::optional<std::pair<float, float>> monitor = std::pair{1280.0f, 800.0f};
  std::string clipboard;

  void close() override { calls.push_back("close"); }
  void restore() override { calls.push_back("restore"); }
  void focus() override { calls.push_back("focus"); }
  void request_attention() override { calls.push_back("attention"); }
  void copy_text(const std::string& text) override { clipboard = text; }
  void repaint_after(Clock::duration) override {}
  std::optional<Point> outer_position() override { return position; }
  void set_outer_position(Point at) override { calls.push_back(fmt("move", at.x, at.y)); }
  void set_decorated(bool on) override { calls.push_back(on ? "decorated" : "undecorated"); }
  void set_inner_size(float w, float h) override { calls.push_back(fmt("size", w, h)); }
  void set_always_on_top(bool on) override { calls.push_back(on ? "on top" : "normal level"); }
  std::optional<std::pair<float, float>> monitor_size() override { return monitor; }

  // The casts drop any fraction, so 340.0f is noted as "340" and the expected strings need no
  // decimals.
  static std::string fmt(const char* what, float a, float b) {
    return std::string(what) + " " + std::to_string(static_cast<int>(a)) + "," + std::to_string(static_cast<int>(b));
  }
};

// Stands in for the background jobs. Nothing runs here: a job is noted and returns at once, and
// the test itself posts the event that job would have sent. That lets a test choose the order of
// results, including ones that arrive after a cancel. The plain queries, such as
// `installed_copy()`, and `open_viewer()` leave no entry in `calls`.
struct FakeWorkers final : WindowWorkers {
  std::vector<std::string> calls;
  // Kept from the last job of each kind so that a test can see whether the window cancelled it.
  // They are empty until that job has been started, so start it before dereferencing one.
  std::optional<base::CancellationToken> share_stop, link_cancel, sign_in_cancel;
  std::optional<Notifier> share_notifier;
  std::string pin;
  std::vector<std::vector<std::string>> viewers;
  Result<std::uint32_t> viewer_result = std::uint32_t{4242};
  // Empty means the window does not run from an installed copy. Set it before building a
  // `WindowApp`, as the update test does; `service` can be changed on a running one and counts
  // from the next command.
  std::optional<InstalledCopy> installed;
  bool service = false;

  void share(Notifier n, host::HostConfig, host::ApprovalCallback, base::CancellationToken stop) override {
    calls.push_back("share");
    share_notifier = std::move(n);
    share_stop = std::move(stop);
  }
  // The PIN is kept out of `calls` and in its own field, so a test can check that exactly the
  // typed digits reached the job.
  void link_computer(Notifier, std::string, std::string, std::string p, base::CancellationToken c) override {
    calls.push_back("link");
    pin = std::move(p);
    link_cancel = std::move(c);
  }
  void rename_computer(Notifier, std::string name) override { calls.push_back("rename " + name); }
  void turn_off_remote_access(Notifier) override { calls.push_back("turn off"); }
  void start_at_login(Notifier, proto::remote::Saved s) override { calls.push_back("start at login " + s.name); }
  void set_service(Notifier, bool on) override { calls.push_back(on ? "service on" : "service off"); }
  void set_virtual_monitor(Notifier, bool allow) override { calls.push_back(allow ? "monitor on" : "monitor off"); }
  void sign_in(Notifier, std::string, std::string, base::CancellationToken c) override {
    calls.push_back("sign in");
    sign_in_cancel = std::move(c);
  }
  void sign_out(Notifier, proto::account::Saved a) override { calls.push_back("sign out " + a.email); }
  void list_computers(Notifier, proto::account::Saved a) override { calls.push_back("list " + a.email); }
  void check_updates(Notifier, std::string, InstalledCopy) override { calls.push_back("check updates"); }
  void update(Notifier, std::string, proto::UpdateManifest m, fs::path, bool) override {
    calls.push_back("update " + m.version);
  }
  void install(Notifier) override { calls.push_back("install"); }
  Result<std::uint32_t> open_viewer(const std::vector<std::string>& args) override {
    // Noted before the answer is given, so an attempt that fails through `viewer_result` is in the
    // list too.
    viewers.push_back(args);
    return viewer_result;
  }
  // The answer decides where a request for remote access lands: with this one the window shows
  // "remote-off". A test that needs another remote screen assigns it to `app_->screen()` directly.
  Screen remote_access_screen() override {
    calls.push_back("remote screen");
    return screen::RemoteOff{};
  }
  std::optional<InstalledCopy> installed_copy() override { return installed; }
  bool service_installed() override { return service; }
  void ask_service_to_check_updates() override { calls.push_back("service checks updates"); }
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
  Result<void> launch_installed_window(const fs::path&) override { return {}; }
};

proto::Person helper() { return proto::Person{"helper@example.org", "Helper"}; }

// Drives a `WindowApp` from the test's own thread. A test sends commands as the user would, posts
// events as the workers would, and then reads the screen, the recorded window calls and the
// recorded jobs. No native window or real job is involved, so a step has taken effect when its
// helper returns.
class MainWindowLogic : public ::testing::Test {
 protected:
  // The folder carries the test's name, so tests running side by side do not share settings, and
  // leftovers of an earlier run go first. The variable is set before the app is built, so that
  // whatever the app reads or saves lies in this folder.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_window_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "config").string());
    app_ = std::make_unique<WindowApp>(options(), controls_, workers_, nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ShareOptions options() {
    ShareOptions o;
    o.server = "http://127.0.0.1:9";
    o.name = "Test PC";
    return o;
  }

  // Events as a worker posts them, then the frame that takes them.
  void post(UiEvent e) {
    // Posting only queues the event; the screen changes when a frame takes it. Both steps are
    // joined here so that a test can check the screen on the next line.
    app_->notifier().post(std::move(e));
    frame();
  }
  void host(host::HostEvent::Value v) { post(ui_event::Host{host::HostEvent{std::move(v)}}); }
  // The time is a parameter so that timers can be tested without waiting: a test passes a moment
  // 11 s or 7 h ahead.
  void frame(Clock::time_point at = Clock::now()) { app_->process_events(at); }
  // The flag in the middle is fixed at false. A command that needs it true, such as
  // `SetVirtualMonitor`, has to go to `run_command` directly.
  void command(CommandKind kind, std::size_t index = 0) { app_->run_command(WindowCommand{kind, false, index}); }
  std::string name() const { return std::string(screen_name(app_->screen())); }
  template <class S>
  S& shown() {
    // A wrong screen is reported with its name first; the `std::get` then throws and ends the
    // test. The reference points into the app's live screen, so writing through it acts as the
    // user's typing. Fetch it again after a command or event, since the screen it points into may
    // have been replaced.
    EXPECT_TRUE(is<S>(app_->screen())) << name();
    return std::get<S>(app_->screen());
  }

  // A consent request as the session makes it; its answer is read later.
  base::OneshotReceiver<bool> ask() {
    // The sending half moves into the event and from there belongs to the window; the test keeps
    // the receiving half. `try_recv()` then gives true or false once a button was pressed, and
    // nothing if the window dropped the request unanswered.
    auto [reply, answer] = base::oneshot<bool>();
    post(ui_event::Asking{ConsentRequest{std::move(reply), helper()}});
    return std::move(answer);
  }

  // An `ASSERT` inside a helper leaves only the helper, so after a failed save the test goes on
  // and fails at its later checks.
  void sign_in_account() {
    ASSERT_TRUE(save_account({"http://127.0.0.1:9", "ann@example.org", "Ann", "tok"}).ok());
  }

  testing::ScopedEnv env_;
  fs::path dir_;
  RecordingControls controls_;
  FakeWorkers workers_;
  // Declared last so that it is destroyed first: the app works on `controls_` and `workers_`
  // themselves, not on copies, and they have to outlive it.
  std::unique_ptr<WindowApp> app_;
};

TEST_F(MainWindowLogic, AShareWalksItsScreensAndTheWindowBecomesTheBannerWhileLive) {
  app_->run_command({CommandKind::Share});
  EXPECT_EQ(name(), "starting");
  ASSERT_TRUE(app_->sharing());
  app_->run_command({CommandKind::Share});  // a second share while one runs does nothing
  EXPECT_EQ(workers_.calls, std::vector<std::string>{"share"});

  host(host::HostEvent::Code{"123456789012", 1000});
  EXPECT_EQ(shown<screen::Code>().code, "123456789012");
  command(CommandKind::CopyCode);
  EXPECT_EQ(controls_.clipboard, "123456789012");

  // A question has to reach a user who may have minimised the window, so it is restored, focused
  // and flagged. The recorded calls are cleared after each stage, which lets every comparison
  // cover that stage alone.
  auto answer = ask();
  EXPECT_EQ(name(), "asking");
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"restore", "focus", "attention"}));
  controls_.calls.clear();
  command(CommandKind::AllowConnect);
  EXPECT_EQ(answer.try_recv(), std::optional<bool>(true));
  EXPECT_EQ(shown<screen::Connecting>().helper, helper());

  host(host::HostEvent::Connected{helper()});
  EXPECT_EQ(name(), "live");
  EXPECT_EQ(controls_.calls,
            (std::vector<std::string>{"undecorated", "size 600,56", "on top", "move 340,44"}));
  controls_.calls.clear();
  // The end arrives in two steps. The host's `Ended` event changes the screen and turns the banner
  // back into a window, undoing the level, frame, size and place. `ShareEnded` then marks the
  // share as over and leaves the reason on the screen for the user to read.
  host(host::HostEvent::Ended{"The helper left."});
  EXPECT_EQ(shown<screen::Ended>().reason, "The helper left.");
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"normal level", "decorated", "size 440,460", "move 100,200"}));
  post(ui_event::ShareEnded{});
  EXPECT_EQ(name(), "ended");
  EXPECT_FALSE(app_->sharing());
}

TEST_F(MainWindowLogic, TheBannerStartsAtTheLeftOfANarrowMonitorAndStaysPutWithoutOne) {
  // Centring would give (500 - 600) / 2 = -50, which is off the monitor, so the banner starts at
  // 0.
  controls_.monitor = std::pair{500.0f, 400.0f};
  post(ui_event::Host{host::HostEvent{host::HostEvent::Connected{helper()}}});
  EXPECT_EQ(controls_.calls.back(), "move 0,44");
  host(host::HostEvent::Ended{"over"});
  // With no monitor size there is nothing to centre in, so the "move" is missing while the other
  // three changes still happen.
  controls_.monitor.reset();
  controls_.calls.clear();
  host(host::HostEvent::Connected{helper()});
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"undecorated", "size 600,56", "on top"}));
}

TEST_F(MainWindowLogic, StoppingOrFailingAShare) {
  struct Case {
    const char* what;
    bool stop_on_code;
    std::optional<std::string> error;
    std::string screen;
    std::optional<std::string> line;
  };
  // An error is shown only if the user did not ask for the stop. In the first case "cancelled" is
  // just the echo of Stop, so the start screen stays free of it; in the second nobody pressed
  // Stop, so the text appears behind "Could not start: ". The third ends without any error.
  const std::vector<Case> cases = {
      {"stopped while the code shows, then an error", true, "cancelled", "start", std::nullopt},
      {"failed before a code", false, "the server refused a code: 500", "start",
       "Could not start: the server refused a code: 500"},
      {"stopped, ended normally", true, std::nullopt, "start", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_ = std::make_unique<WindowApp>(options(), controls_, workers_, nullptr);
    app_->start_sharing();
    if (c.stop_on_code) {
      host(host::HostEvent::Code{"123456789012", 1000});
      command(CommandKind::Stop);
      EXPECT_TRUE(workers_.share_stop->is_cancelled());
      EXPECT_TRUE(app_->stopped_by_user());
      // After Stop the host's own `Ended` leads home instead of to the "ended" screen: the user
      // knows why the share is over.
      host(host::HostEvent::Ended{"You stopped sharing."});
      EXPECT_EQ(name(), "start");
      EXPECT_TRUE(app_->stopped_by_user());  // kept until the share's end
    }
    post(ui_event::ShareEnded{c.error});
    EXPECT_EQ(name(), c.screen);
    EXPECT_EQ(shown<screen::Start>().error, c.line);
    EXPECT_FALSE(app_->stopped_by_user());
    EXPECT_FALSE(app_->sharing());
  }
  command(CommandKind::Stop);  // without a share: home at once
  EXPECT_EQ(name(), "start");
}

TEST_F(MainWindowLogic, ConsentIsYesOnlyByAllow) {
  app_->start_sharing();
  auto first = ask();
  auto second = ask();  // replaces the first, which is answered no
  // Nothing, rather than false: the first request's sender was destroyed when the second took its
  // place. The asking side has to treat that as a no.
  EXPECT_EQ(first.try_recv(), std::nullopt);
  command(CommandKind::DeclineConnect);
  EXPECT_EQ(second.try_recv(), std::optional<bool>(false));
  EXPECT_EQ(name(), "asking");  // until the session ends the share
  command(CommandKind::AllowConnect);  // no reply left: nothing
  EXPECT_EQ(name(), "asking");

  auto third = ask();
  command(CommandKind::Back);  // leaving the screen drops the question
  EXPECT_EQ(third.try_recv(), std::nullopt);
}

TEST_F(MainWindowLogic, AskConsentInWindowAnswersWhatTheUserPressed) {
  // The callback runs on the runtime's threads while this thread plays the window. The question
  // appears only when a frame takes it, so frames are run until the asking screen is up. The
  // button has to be pressed before joining, because the task waits for that answer.
  base::Runtime rt(2);
  auto consent = ask_consent_in_window(app_->notifier());
  for (const bool allow : {true, false}) {
    auto asking = rt.spawn((*consent)(helper()));
    const auto deadline = Clock::now() + 10s;
    while (!is<screen::Asking>(app_->screen()) && Clock::now() < deadline) {
      frame();
      std::this_thread::sleep_for(5ms);
    }
    command(allow ? CommandKind::AllowConnect : CommandKind::DeclineConnect);
    auto answer = asking.join_blocking();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, allow);
    app_->run_command({CommandKind::Back});
  }
  // A window that is gone answers no at once.
  app_.reset();
  auto gone = rt.spawn((*consent)(helper()));
  EXPECT_FALSE(*gone.join_blocking());
}

TEST_F(MainWindowLogic, PinPairsAreCheckedBeforeAnyLink) {
  const std::string short_pin = "The two PINs differ.";
  const std::string bad = "A PIN has 6 to 12 digits, nothing else.";
  struct Case {
    std::string pin, again;
    std::optional<std::string> error;
  };
  // The limits are tried from outside with 5 and 13 digits and at the upper edge with 12. Only
  // ASCII digits count, so six full-width ones are refused. That case also has an empty second PIN
  // yet gets the line about digits, which shows that the form is checked before the two are
  // compared.
  const std::vector<Case> cases = {
      {"12345", "12345", bad},
      {"1234567890123", "1234567890123", bad},
      {"12345a", "12345a", bad},
      {"123 456", "123 456", bad},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", "", bad},  // full-width digits
      {"246810", "246811", short_pin},
      {"123456789012", "123456789012", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_pin_pair(c.pin, c.again), c.error) << c.pin;
  }

  // The same rules through the button: a refused PIN leaves the user on the form with the text
  // kept and starts no link, while 246810, at the lower limit of 6 digits, goes on to the worker.
  app_->screen() = screen::RemoteOff{"12345", "12345", std::nullopt};
  command(CommandKind::TurnOn);
  EXPECT_EQ(shown<screen::RemoteOff>().error, bad);
  EXPECT_EQ(shown<screen::RemoteOff>().pin, "12345");  // kept for the user to fix
  shown<screen::RemoteOff>().pin = shown<screen::RemoteOff>().pin_again = "246810";
  command(CommandKind::TurnOn);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Getting a code\u2026");
  EXPECT_EQ(workers_.pin, "246810");
  EXPECT_TRUE(app_->linking());
}

TEST_F(MainWindowLogic, ACancelledLinkDropsItsLateResultsButNotItsSuccess) {
  app_->screen() = screen::RemoteOff{"246810", "246810", std::nullopt};
  command(CommandKind::TurnOn);
  post(ui_event::RemoteScreen{screen::RemoteLinking{"ABCD2345", "http://127.0.0.1:9/link?code=ABCD2345"}});
  command(CommandKind::OpenInBrowser);
  EXPECT_EQ(workers_.calls.back(), "open http://127.0.0.1:9/link?code=ABCD2345");
  command(CommandKind::CancelLink);
  EXPECT_TRUE(workers_.link_cancel->is_cancelled());
  EXPECT_FALSE(app_->linking());
  EXPECT_EQ(shown<screen::RemoteOff>().pin, "");
  // The typed digits serve as a marker. Either late result would replace the screen and lose them,
  // so finding "13579" afterwards proves that both were dropped.
  shown<screen::RemoteOff>().pin = "13579";  // the user starts again
  post(ui_event::RemoteScreen{screen::RemoteOff{{}, {}, std::string("cancelled")}});
  post(ui_event::RemoteScreen{screen::RemoteBusy{"Starting\u2026"}});
  EXPECT_EQ(shown<screen::RemoteOff>().pin, "13579");
  // A success is taken even after the cancel, because remote access is on by then and the screen
  // has to say so.
  post(ui_event::RemoteScreen{screen::RemoteOn{"Test PC", "ann@x", {}, {}, false, true, ServiceSetup::NoService}});
  EXPECT_EQ(name(), "remote-on");

  // While busy, a failure is taken and the link is over.
  app_->screen() = screen::RemoteOff{"246810", "246810", std::nullopt};
  command(CommandKind::TurnOn);
  post(ui_event::RemoteScreen{screen::RemoteOff{{}, {}, std::string("the code expired; try again")}});
  EXPECT_EQ(shown<screen::RemoteOff>().error, std::optional<std::string>("the code expired; try again"));
  EXPECT_FALSE(app_->linking());
}

TEST_F(MainWindowLogic, ALateAccountOrRemoteResultLeavesAHelpersScreenAlone) {
  sign_in_account();
  for (const bool live : {false, true}) {
    app_ = std::make_unique<WindowApp>(options(), controls_, workers_, nullptr);
    app_->screen() = screen::RemoteOff{"246810", "246810", std::nullopt};
    command(CommandKind::TurnOn);
    // A share starts while a link is still under way, so results of the link and of the account
    // arrive when a helper is asking or already connected. None of them may take the screen.
    app_->start_sharing();
    auto answer = ask();
    if (live) host(host::HostEvent::Connected{helper()});
    post(ui_event::RemoteScreen{screen::RemoteOn{"Office", "ann@x", {}, {}, true, true, ServiceSetup::NoService}});
    post(ui_event::AccountScreen{
        screen::ConnectSignedOut{std::string("This app was signed out of the account. Sign in again.")}});
    post(ui_event::Computers{std::vector<Device>{}});
    EXPECT_EQ(name(), live ? "live" : "asking");
    EXPECT_FALSE(app_->linking());  // the link is over all the same
    // The question must still be answerable. Had a late result replaced the asking screen, the
    // reply would have been dropped with it and this would read nothing instead of true.
    if (!live) {
      command(CommandKind::AllowConnect);
      EXPECT_EQ(answer.try_recv(), std::optional<bool>(true));
    }
  }
}

TEST_F(MainWindowLogic, RenamingTakesACleanedNewNameOnly) {
  const screen::RemoteOn on{"Office", "ann@x", {}, {}, true, true, ServiceSetup::NoService};
  // Spaces alone clean to an empty name, and "  Office  " cleans to the name the computer already
  // has. Neither is a new name, so the edit just closes and the busy screen of a rename does not
  // come up.
  for (const char* typed : {"   ", "  Office  "}) {
    app_->screen() = on;
    command(CommandKind::Rename);
    EXPECT_EQ(shown<screen::RemoteOn>().name_edit, std::optional<std::string>("Office"));
    shown<screen::RemoteOn>().name_edit = typed;
    command(CommandKind::SaveName);
    EXPECT_EQ(name(), "remote-on") << typed;
    EXPECT_FALSE(shown<screen::RemoteOn>().name_edit);
  }
  // A pasted name past the limit is not cut: it stays in the field, with
  // the note why, until it is short enough or the rename is cancelled.
  const std::size_t calls = workers_.calls.size();
  command(CommandKind::Rename);
  shown<screen::RemoteOn>().name_edit = std::string(2000, 'x');
  command(CommandKind::SaveName);
  EXPECT_EQ(shown<screen::RemoteOn>().name_edit, std::optional<std::string>(std::string(2000, 'x')));
  EXPECT_EQ(shown<screen::RemoteOn>().note,
            std::optional<std::string>("That name is too long: a computer's name has at most 64 characters."));
  EXPECT_EQ(workers_.calls.size(), calls);
  command(CommandKind::CancelRename);
  EXPECT_FALSE(shown<screen::RemoteOn>().note);

  command(CommandKind::Rename);
  // One character past the limit of 64, where the 2000 above was far past it. The note does not
  // lock the field: a shorter name is accepted next. There the outer spaces go and the inner run
  // becomes one, so "  Back   office " is sent as "Back office".
  shown<screen::RemoteOn>().name_edit = std::string(65, 'y');
  command(CommandKind::SaveName);
  ASSERT_TRUE(shown<screen::RemoteOn>().note);
  shown<screen::RemoteOn>().name_edit = "  Back   office ";
  command(CommandKind::SaveName);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Renaming\u2026");
  EXPECT_EQ(workers_.calls.back(), "rename Back office");
}

TEST_F(MainWindowLogic, TheRemoteAccessCommandsShowTheirBusyLines) {
  struct Case {
    WindowCommand command;
    std::string busy;
    std::string worker;
  };
  const std::vector<Case> cases = {
      {{CommandKind::TurnOff}, "Turning off\u2026", "turn off"},
      {{CommandKind::ServiceOn}, "Setting up the service\u2026", "service on"},
      {{CommandKind::ServiceOff}, "Removing the service\u2026", "service off"},
      {{CommandKind::SetVirtualMonitor, true, 0}, "Handing it to the service\u2026", "monitor on"},
  };
  for (const auto& c : cases) {
    // Each command leaves the busy screen behind, so every round starts again from the
    // remote-access screen.
    app_->screen() = screen::RemoteOn{};
    app_->run_command(c.command);
    EXPECT_EQ(shown<screen::RemoteBusy>().text, c.busy);
    EXPECT_EQ(workers_.calls.back(), c.worker);
  }
  // Start at login needs remote.json.
  app_->screen() = screen::RemoteOn{};
  command(CommandKind::StartAtLogin);
  EXPECT_EQ(name(), "remote-on");
  proto::remote::Saved saved;
  saved.server = "http://127.0.0.1:9";
  saved.device = "d";
  saved.token = "t";
  saved.name = "Office";
  ASSERT_TRUE(save_remote_settings(saved).ok());
  command(CommandKind::StartAtLogin);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Starting\u2026");
  EXPECT_EQ(workers_.calls.back(), "start at login Office");
}

TEST_F(MainWindowLogic, SigningInAndTheComputers) {
  command(CommandKind::Connect);
  EXPECT_EQ(shown<screen::ConnectSignedOut>().error, std::nullopt);
  command(CommandKind::SignIn);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Getting a code\u2026");
  post(ui_event::AccountScreen{screen::SignInLinking{"ABCD2345", "http://127.0.0.1:9/link"}});
  EXPECT_TRUE(app_->signing_in());
  command(CommandKind::CancelLink);
  EXPECT_TRUE(workers_.sign_in_cancel->is_cancelled());
  EXPECT_EQ(name(), "connect-signed-out");
  // After the cancel a late "cancelled" must not show up as an error on the screen the user is
  // already back on.
  post(ui_event::AccountScreen{screen::ConnectSignedOut{std::string("cancelled")}});  // late: dropped
  EXPECT_EQ(shown<screen::ConnectSignedOut>().error, std::nullopt);

  // A sign-in that went through: the list is asked for at once.
  sign_in_account();
  post(ui_event::AccountScreen{screen::Connect{"ann@example.org", {}, std::nullopt, std::nullopt}});
  EXPECT_EQ(workers_.calls.back(), "list ann@example.org");
  // A failed request fills in an empty list, which differs from no list at all, and puts the
  // reason in the error line. The list that arrives next replaces the devices but leaves that line
  // standing.
  post(ui_event::Computers{std::string("Could not get your computers: down")});
  EXPECT_EQ(shown<screen::Connect>().device_list, std::optional<std::vector<Device>>(std::vector<Device>{}));
  Device office;
  office.id = "-d1";
  office.name = "Office";
  office.online = true;
  post(ui_event::Computers{std::vector<Device>{office}});
  EXPECT_EQ(shown<screen::Connect>().device_list->size(), 1u);
  EXPECT_EQ(shown<screen::Connect>().error, std::optional<std::string>("Could not get your computers: down"));

  // The 10 s timer asks again; a list that arrives off the screen is dropped.
  workers_.calls.clear();
  // The calls were cleared just before, so the one entry comes from the timer: 11 s ahead is past
  // its 10 s.
  frame(Clock::now() + 11s);
  EXPECT_EQ(workers_.calls, std::vector<std::string>{"list ann@example.org"});
  command(CommandKind::Back);
  post(ui_event::Computers{std::vector<Device>{}});
  EXPECT_EQ(name(), "start");

  command(CommandKind::Connect);
  EXPECT_EQ(shown<screen::Connect>().account, "ann@example.org");
  command(CommandKind::SignOut);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Signing out\u2026");
  EXPECT_EQ(workers_.calls.back(), "sign out ann@example.org");
}

TEST_F(MainWindowLogic, ConnectingOpensTheViewerAsItsOwnProcess) {
  Device office;
  // The id starts with a dash on purpose. On the viewer's command line it could be taken for an
  // option, so the expected arguments have "--" in front of it.
  office.id = "-d1";
  office.name = "Office";
  // Spaces and dashes in a code are ignored and only digits count: 4 + 4 + 3 = 11 is one short. A
  // refused code stays in the field for correction, while an accepted one is cleared and passed on
  // as "123456789012".
  app_->screen() = screen::Connect{"ann@x", "1234 5678-901", std::vector<Device>{office}, std::nullopt};
  command(CommandKind::ConnectCode);
  EXPECT_EQ(shown<screen::Connect>().error, std::optional<std::string>("The code has 12 digits."));
  EXPECT_EQ(shown<screen::Connect>().code, "1234 5678-901");
  shown<screen::Connect>().code = "1234 5678-9012";
  command(CommandKind::ConnectCode);
  EXPECT_EQ(shown<screen::Connect>().code, "");
  EXPECT_EQ(shown<screen::Connect>().error, std::optional<std::string>("Opening the viewer\u2026"));
  command(CommandKind::ConnectTo, 1);  // past the list: nothing
  command(CommandKind::ConnectTo, 0);
  EXPECT_EQ(shown<screen::Connect>().error, std::optional<std::string>("Opening Office\u2026"));
  // Two entries for four commands: the short code and index 1, in a list whose only valid index is
  // 0, opened nothing.
  const std::vector<std::vector<std::string>> expected = {
      {"--server", "http://127.0.0.1:9", "connect", "--code", "123456789012"},
      {"--server", "http://127.0.0.1:9", "connect", "--", "-d1"},
  };
  EXPECT_EQ(workers_.viewers, expected);
  workers_.viewer_result = Error("no such file");
  command(CommandKind::ConnectTo, 0);
  EXPECT_EQ(shown<screen::Connect>().error, std::optional<std::string>("Could not open the viewer: no such file"));
}

TEST_F(MainWindowLogic, UpdateChecksRunOnlyInAnInstalledCopyAndOnlyShowWhatWasAskedFor) {
  // One fixed start for all the frames below, so the distances between them are exact however long
  // the test takes.
  const auto t0 = Clock::now();
  frame(t0);
  EXPECT_TRUE(workers_.calls.empty());  // not installed: no check at all
  EXPECT_EQ(app_->install_status(),
            std::optional<std::string>("Just for you (no administrator needed), with a Start menu entry"));

  workers_.installed = InstalledCopy{202612150000, "/opt/tolvexan"};
  app_ = std::make_unique<WindowApp>(options(), controls_, workers_, nullptr);
  EXPECT_EQ(app_->install_status(), std::nullopt);
  // The first frame of an installed copy checks at once. The second, a second later, adds nothing
  // because the timer has been set again.
  frame(t0);
  frame(t0 + 1s);
  EXPECT_EQ(workers_.calls, std::vector<std::string>{"check updates"});
  UpdateOffer offer{proto::UpdateManifest{"0.1.1", 202701010000, "f", "", 0, "", ""}, false};
  post(ui_event::UpdateChecked{offer});
  EXPECT_EQ(app_->view_context(0).offered_update, std::optional<std::string>("0.1.1 (build 202701010000)"));
  frame(t0 + 7h);  // an offer stops the timer
  EXPECT_EQ(workers_.calls.size(), 1u);
  post(ui_event::UpdateChecked{std::nullopt});  // withdrawn, silently
  EXPECT_FALSE(app_->offered_update());
  EXPECT_EQ(app_->update_status(), std::nullopt);
  // The same moment as the frame above, which did nothing while an offer stood. With the offer
  // withdrawn the timer counts again and the check is overdue.
  frame(t0 + 7h);
  EXPECT_EQ(workers_.calls.size(), 2u);

  command(CommandKind::CheckForUpdates);
  EXPECT_EQ(app_->update_status(), std::optional<std::string>("Checking\u2026"));
  post(ui_event::UpdateCheckFailed{"offline"});
  EXPECT_EQ(app_->update_status(), std::optional<std::string>("Could not check: offline"));
  post(ui_event::UpdateChecked{std::nullopt});
  EXPECT_EQ(app_->update_status(), std::optional<std::string>("Up to date"));

  // With the service installed, its remote access is asked to look too.
  workers_.service = true;
  workers_.calls.clear();
  command(CommandKind::CheckForUpdates);
  EXPECT_EQ(workers_.calls, (std::vector<std::string>{"service checks updates", "check updates"}));
  workers_.service = false;

  // An offer is set up again to show that a share blocks the update itself: no job starts and the
  // screen stays. Once the share has ended the same command goes through, and a failure leads home
  // with the reason.
  post(ui_event::UpdateChecked{offer});
  app_->start_sharing();
  workers_.calls.clear();
  command(CommandKind::Update);  // not during a share
  EXPECT_EQ(name(), "starting");
  EXPECT_EQ(workers_.calls, std::vector<std::string>{});
  post(ui_event::ShareEnded{});
  command(CommandKind::Update);
  EXPECT_EQ(shown<screen::RemoteBusy>().text, "Updating to version 0.1.1\u2026");
  post(ui_event::Updated{std::string("the download failed")});
  EXPECT_EQ(shown<screen::Start>().error, std::optional<std::string>("Could not update: the download failed"));
}

TEST_F(MainWindowLogic, InstallingAndUpdatingReportTheirEnds) {
  // A failed install and an update without an error both leave the window open. A finished install
  // and `Quit` each close it, which makes the two "close" entries at the end.
  command(CommandKind::Install);
  EXPECT_EQ(app_->install_status(), std::optional<std::string>("Installing\u2026"));
  post(ui_event::Installed{std::string("disk full")});
  EXPECT_EQ(app_->install_status(), std::optional<std::string>("Could not install: disk full"));
  post(ui_event::Updated{});  // not an installed copy: home, window open
  EXPECT_EQ(shown<screen::Start>().error, std::nullopt);
  EXPECT_TRUE(controls_.calls.empty());
  post(ui_event::Installed{});
  post(ui_event::Quit{});
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"close", "close"}));
}

TEST_F(MainWindowLogic, ASecondStartActsOnlyOnScreensThatWaitForTheUser) {
  app_->start_sharing();
  host(host::HostEvent::Code{"123456789012", 1000});
  // A second start brings this window to the front whatever it shows, but the screen changes only
  // if nothing is under way. Here a code is showing, so the request for home is not followed.
  app_->handle_window_request(WindowRequest::Home);
  EXPECT_EQ(name(), "code");
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"restore", "focus"}));
  post(ui_event::ShareEnded{});

  // A connect screen and an ended share both merely wait for the user, so the requested page opens
  // from either. An empty request changes no screen.
  app_->screen() = screen::Connect{};
  app_->handle_window_request(WindowRequest::Share);
  EXPECT_EQ(name(), "starting");
  post(ui_event::ShareEnded{});
  app_->screen() = screen::Ended{"over"};
  app_->handle_window_request(WindowRequest::Remote);
  EXPECT_EQ(name(), "remote-off");
  app_->handle_window_request(std::nullopt);
  EXPECT_EQ(name(), "remote-off");
}

TEST_F(MainWindowLogic, ClosingWaitsForTheShareToEndButNotLonger) {
  app_->on_exit();  // no share: at once
  app_->start_sharing();
  // The thread plays the share's worker with its own copies of the notifier and the token. The
  // copied token sees the window's cancel, and the copied notifier feeds the queue that
  // `on_exit()` waits on.
  auto n = *workers_.share_notifier;
  auto stop = *workers_.share_stop;
  std::thread worker([n, stop]() mutable {
    while (!stop.is_cancelled()) std::this_thread::sleep_for(1ms);
    n.post(ui_event::Host{host::HostEvent{host::HostEvent::Ended{"stopped"}}});
    n.post(ui_event::ShareEnded{});
  });
  const auto started = Clock::now();
  // Cancels the share and then waits for its `ShareEnded`. The worker leaves its loop only on that
  // cancel, so the `join()` depends on it. The limit of 2 s checks that the wait stops with the
  // share's end.
  app_->on_exit();
  worker.join();
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(MainWindowTexts, CountdownAndInitials) {
  // The first number is when the code expires, the second is now: 1065 - 1000 = 65 s gives "1:05".
  // A time already past stays at "0:00", and an hour is 60 minutes, not 1:00:00.
  EXPECT_EQ(code_time_left(1065, 1000), "1:05");
  EXPECT_EQ(code_time_left(900, 1000), "0:00");
  EXPECT_EQ(code_time_left(4600, 1000), "60:00");
  // At most two initials, from words parted by spaces or dots, with an address read only up to its
  // @. Letters are taken whole and raised, so the two bytes of é become those of É. The expected
  // literal is split before "B" because B is a hex digit and would otherwise be read as part of
  // the escape.
  const std::vector<std::pair<std::string, std::string>> initials = {
      {"Ann Lee Smith", "AL"}, {"ann.lee@example.org", "AL"}, {"ann", "A"}, {"", ""}, {"\xC3\xA9lodie b", "\xC3\x89" "B"},
      {"  ..@ ", ""},
  };
  for (const auto& [name, expected] : initials) EXPECT_EQ(helper_initials(name), expected) << name;
  // A name of spaces only would show as nothing, so the address takes its place. Any other name is
  // shown as it came, outer spaces included.
  EXPECT_EQ(shown_person({"a@x", "   "}), "a@x");
  EXPECT_EQ(shown_person({"a@x", " Ann "}), " Ann ");
}

}  // namespace
}  // namespace tolvexan::desktop::ui::main_window
