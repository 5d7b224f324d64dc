// The main window's workers against a canned server: the events each posts,
// in order, and what they leave on disk.
#include "desktop/ui/main/workers.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include "base/watch.hpp"
#include "desktop/account/account.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/update.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/service.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/system/status_pipe.hpp"
#include "link_fixture.hpp"
#include "running_manager.hpp"
#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/services.hpp"
#include "tolvexan/os/task_scheduler.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

using namespace std::chrono_literals;
using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;
using desktop::testing::link_started;
using desktop::testing::link_status;

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so the result can be compared with a whole program
// image. A file that can't be opened gives an empty string, and the caller's comparison reports
// it.
std::string window_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Complete settings for tests that need remote access to be on. Nothing is written here: a test
// that wants remote.json saves them itself, and one that needs a live server first puts its
// address in `server`.
proto::remote::Saved window_saved_settings() {
  proto::remote::Saved saved;
  saved.server = "http://127.0.0.1:1";
  saved.device = "d";
  saved.token = "t";
  saved.pin_key = std::string(64, 'a');
  saved.name = "Office";
  saved.owner = "ann@x";
  return saved;
}

// Steps that start no process: each answers what the test set and counts
// its calls.
struct WindowFakeSteps {
  // Shared, not copied: the lambdas made by steps() hold the same vector, so calls made on a
  // worker's thread show up here. It has no lock, so the tests read it only after the event that
  // ends the work.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // What the login task's start answers: the flag says whether remote access is already running,
  // the path names its log. With false the screen's note becomes "Starting; its log:
  // /logs/remote.log".
  Result<LoginTaskStart> login = LoginTaskStart{false, "/logs/remote.log"};
  Result<fs::path> installed = fs::path("/opt/tolvexan/tolvexanw");
  Result<void> started = Result<void>();

  // Takes the standard steps and replaces four of them. The results are copied into the lambdas at
  // this call, so a test must set `login`, `installed` and `started` before it; a later change to
  // them has no effect.
  SystemSteps steps() const {
    SystemSteps s = SystemSteps::standard();
    s.install_login_task = [calls = calls, login = login] {
      calls->push_back("login task");
      return login;
    };
    s.remove_login_task = [calls = calls]() -> Result<void> {
      calls->push_back("remove login task");
      return {};
    };
    // Records no call, unlike the other three. That is why the install test can count the starts
    // by the size of `calls` alone.
    s.install_for_user = [installed = installed] { return installed; };
    s.start_program = [calls = calls, started = started](const fs::path& program) {
      calls->push_back("start " + program.string());
      return started;
    };
    return s;
  }
};

// Runs the window's workers on a real runtime and reads back what they post. Every worker call is
// given notifier_, whose sending end leads to events_; next() takes the events from there one at a
// time, in the order they were posted. workers_ uses the standard steps against an emulated system
// folder, while with_steps() builds a second set whose steps only record. An event that a test
// leaves unread would be taken for the answer to its next call, so each call's events are read
// before the next call is made.
class WindowWorkersTest : public desktop::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // A fresh channel for each test, so no event of an earlier test can reach this one. Unbounded,
    // so the workers can post before the test reads.
    auto [tx, rx] = base::unbounded_channel<UiEvent>();
    notifier_ = Notifier{std::move(tx), nullptr};
    events_ = std::move(rx);
    // The emulated system (no service, elevation refused), on a short path
    // that a socket's address can hold, and a home of the test's own for
    // the autostart entry.
    char root[] = "/tmp/tvx-window-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `root` has to be a writable array
    // and not a pointer to a literal.
    system_root_ = ::mkdtemp(root);
    env_.set("TOLVEXAN_SYSTEM_ROOT", system_root_.string());
    env_.set("HOME", (dir_ / "home").string());
    // By the XDG rules the default under HOME applies only while this variable has no value, so
    // one from the developer's session would lead past the home set above.
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }

  // The emulated system's folder was made by this class and not by the base, so it is removed
  // here.
  void TearDown() override {
    LinkTest::TearDown();
    fs::remove_all(system_root_);
  }

  // Each call replaces the workers of the call before, which ends the life of the reference
  // returned then. The loops over cases therefore call it again only after they have read the
  // previous case's event.
  RuntimeWorkers& with_steps(const WindowFakeSteps& fake) {
    faked_ = std::make_unique<RuntimeWorkers>(runtime_, fake.steps());
    return *faked_;
  }

  // Waits up to 20 s. When nothing comes, the failure is recorded and a Quit stands in, so the
  // caller's own check of the event's kind fails in turn and no empty optional is read.
  UiEvent next() {
    auto event = events_.recv_blocking(20s);
    EXPECT_TRUE(event) << "no event";
    return event ? std::move(*event) : UiEvent(ui_event::Quit{});
  }
  // The screen of the next event, which must be of kind E.
  template <class E>
  Screen next_screen() {
    // An event of another kind, the Quit of a timeout included, becomes a Start screen. The
    // caller's check for the screen it expects then fails, where std::get would have thrown.
    UiEvent e = next();
    EXPECT_TRUE(std::holds_alternative<E>(e)) << e.index();
    if (!std::holds_alternative<E>(e)) return screen::Start{};
    return std::move(std::get<E>(e).screen);
  }

  // Declared before both sets of workers because they are constructed with it: members are
  // destroyed in reverse order, so the runtime outlives the workers.
  base::Runtime runtime_{2};
  RuntimeWorkers workers_{runtime_};
  // Null until with_steps() is called.
  std::unique_ptr<RuntimeWorkers> faked_;
  fs::path system_root_;
  Notifier notifier_;
  base::Receiver<UiEvent> events_;
};

// Each sign-in posts two screens: the code while the browser is awaited, then the outcome. The
// refusal runs in a block of its own so that its server is gone before the second sign-in starts.
TEST_F(WindowWorkersTest, ASignInShowsItsCodeThenTheAccountOrWhyNot) {
  {
    // One reply to the start of the link and one to the question how it went, in the order the
    // worker asks.
    CannedServer server({link_started(), link_status(R"({"status":"denied"})")});
    workers_.sign_in(notifier_, server.url(), "PC", base::CancellationToken());
    auto linking = next_screen<ui_event::AccountScreen>();
    ASSERT_TRUE(is<screen::SignInLinking>(linking));
    EXPECT_EQ(std::get<screen::SignInLinking>(linking).code, "ABCD2345");
    EXPECT_EQ(std::get<screen::SignInLinking>(linking).url, "http://127.0.0.1:1/link?code=ABCD2345");
    auto refused = next_screen<ui_event::AccountScreen>();
    ASSERT_TRUE(is<screen::ConnectSignedOut>(refused));
    EXPECT_EQ(std::get<screen::ConnectSignedOut>(refused).error,
              std::optional<std::string>("the code was refused in the browser"));
  }
  CannedServer server({link_started(),
                       link_status(R"({"status":"signed_in","token":"t","user":{"email":"ann@x","name":"Ann"}})")});
  workers_.sign_in(notifier_, server.url(), "PC", base::CancellationToken());
  (void)next_screen<ui_event::AccountScreen>();
  auto signed_in = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::Connect>(signed_in));
  EXPECT_EQ(std::get<screen::Connect>(signed_in).account, "ann@x");
  // Signing in does not fetch the computers. That is list_computers' work, which answers with an
  // event of its own.
  EXPECT_FALSE(std::get<screen::Connect>(signed_in).device_list);
  // Checked without any wait: the worker must have written the account before it posts the
  // signed-in screen.
  EXPECT_TRUE(in_config("account.json"));
  // The window opens the page only when asked; a stand-in browser started
  // with the code would have written within this time.
  EXPECT_TRUE(first_opened(std::chrono::seconds(2)).empty());
}

TEST_F(WindowWorkersTest, ACancelledSignInEndsWithoutAnErrorLine) {
  // The only reply is the one that starts the link; no status is ever answered, so the clean
  // ending below can't come from the server.
  CannedServer server({raw_reply(200, "OK", R"({"code":"ABCD2345","poll":"p","url":"http://127.0.0.1:1/link",)"
                                            R"("expires_at":1,"interval":30})")});
  base::CancellationToken cancel;
  workers_.sign_in(notifier_, server.url(), "PC", cancel);
  (void)next_screen<ui_event::AccountScreen>();
  // Cancelled only after the linking screen has come, so it is the wait for the browser that is
  // cut short and not the first request.
  cancel.cancel();
  auto ended = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::ConnectSignedOut>(ended));
  EXPECT_EQ(std::get<screen::ConnectSignedOut>(ended).error, std::nullopt);
}

// A 500 may pass, so the account is kept and the list shows why it failed; a 401 means that the
// token is no longer accepted, so the saved account is deleted and the sign-in screen comes back.
TEST_F(WindowWorkersTest, TheComputerListSignsOutOnA401AndShowsOtherFailures) {
  // The saved copy names an address where no server is, while the account handed to the worker
  // names the canned one. The replies arrive, so the worker goes by the account it is given.
  ASSERT_TRUE(save_account({"http://127.0.0.1:1", "ann@x", "Ann", "t"}).ok());
  CannedServer server({raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})"),
                       raw_reply(401, "Unauthorized", "")});
  const proto::account::Saved account{server.url(), "ann@x", "Ann", "t"};
  workers_.list_computers(notifier_, account);
  UiEvent failed = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::Computers>(failed));
  // The result holds either the list or a text that says what failed. If it held a list, std::get
  // would throw and fail the test.
  const auto& text = std::get<std::string>(std::get<ui_event::Computers>(failed).result);
  // rfind from position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(text.rfind("Could not get your computers: ", 0), 0u) << text;
  EXPECT_TRUE(in_config("account.json"));

  workers_.list_computers(notifier_, account);
  // The same call answers with a different event this time: a whole account screen takes the place
  // of a result for the list.
  auto signed_out = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::ConnectSignedOut>(signed_out));
  EXPECT_EQ(std::get<screen::ConnectSignedOut>(signed_out).error,
            std::optional<std::string>("This app was signed out of the account. Sign in again."));
  EXPECT_FALSE(in_config("account.json"));
}

// Follows the screens of a successful link (waiting for approval, starting, on), then tries to
// link once more and finally reads the state back from disk. The PIN itself must not be in the
// saved file.
TEST_F(WindowWorkersTest, LinkingThisComputerPostsEveryStepAndKeepsOnlyThePinKey) {
  CannedServer server({link_started(), link_status(R"({"status":"approved","device":"d_7","token":"tvd_x",)"
                                                   R"("owner":{"email":"ann@x","name":"Ann"}})")});
  WindowFakeSteps fake;
  auto& workers = with_steps(fake);
  workers.link_computer(notifier_, server.url(), "Office", "246810", base::CancellationToken());
  EXPECT_TRUE(is<screen::RemoteLinking>(next_screen<ui_event::RemoteScreen>()));
  auto starting = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteBusy>(starting));
  EXPECT_EQ(std::get<screen::RemoteBusy>(starting).text, "Starting\u2026");
  auto on = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOn>(on));
  const auto& remote_on = std::get<screen::RemoteOn>(on);
  EXPECT_EQ(remote_on.name, "Office");
  EXPECT_EQ(remote_on.owner, "ann@x");
  EXPECT_TRUE(remote_on.starts_at_login);
  // This and the note come from the faked login step's default answer, which is a start that isn't
  // running yet, with its log's path.
  EXPECT_FALSE(remote_on.running);
  EXPECT_EQ(remote_on.note, std::optional<std::string>("Starting; its log: /logs/remote.log"));
  EXPECT_EQ(remote_on.service, ServiceSetup::NoService);
  EXPECT_EQ(*fake.calls, std::vector<std::string>{"login task"});
  // Read as plain text, not through load_remote_settings, so that the PIN would be found in
  // whatever field it stood.
  std::ifstream in(dir_ / "config" / "remote.json");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"d_7\""), std::string::npos);
  EXPECT_EQ(saved.find("246810"), std::string::npos);

  // On again: refused before the server is asked, the form left empty.
  workers.link_computer(notifier_, server.url(), "Office", "246810", base::CancellationToken());
  auto again = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOff>(again));
  // The refusal names the computer and the owner from remote.json, which the first link wrote.
  EXPECT_EQ(std::get<screen::RemoteOff>(again).error,
            std::optional<std::string>("remote access is already on: \"Office\" on ann@x's account"));
  EXPECT_EQ(std::get<screen::RemoteOff>(again).pin, "");
  // The two requests of the first link, its start and its status; the refused link added none.
  EXPECT_EQ(server.requests().size(), 2u);

  // The remote-access screen reads what is on disk.
  auto shown = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOn>(shown));
  // The screen after linking said that it starts at login, going by the step's answer. This one
  // looks for the login task itself, and the faked step made none.
  EXPECT_EQ(std::get<screen::RemoteOn>(shown).note,
            std::optional<std::string>(
                "It doesn't start at login yet, so it's reachable only while tolvexan remote run runs in a terminal."));
  EXPECT_EQ(std::get<screen::RemoteOn>(shown).service, ServiceSetup::NoService);
}

TEST_F(WindowWorkersTest, TheRemoteAccessScreenSeesARunningRemoteAccessByItsPidFile) {
  proto::remote::Saved saved;
  saved.server = "http://127.0.0.1:1";
  saved.device = "d";
  saved.token = "t";
  saved.name = "Office";
  saved.owner = "ann@x";
  ASSERT_TRUE(save_remote_settings(saved).ok());
  // Another copy of this program stands in for `remote run`.
  const pid_t runner = ::fork();
  // The child of a fork has only the thread that called it, so it limits itself to two
  // async-signal-safe calls. _exit keeps it from running the test program's exit handlers.
  if (runner == 0) {
    ::pause();
    ::_exit(0);
  }
  // The temporary stream is closed at the end of this statement, so the pid is on disk before the
  // screen reads it. The folder exists because the settings were saved into it.
  std::ofstream(dir_ / "config" / "remote.pid") << runner;
  // Only taken here and checked after the child has been killed and reaped, so a failed assertion
  // can't leave the child behind.
  auto running = remote_access_screen();
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  ASSERT_TRUE(is<screen::RemoteOn>(running));
  EXPECT_TRUE(std::get<screen::RemoteOn>(running).running);
  EXPECT_EQ(std::get<screen::RemoteOn>(running).note, std::nullopt);
  // The pid file still names the child. waitpid is what makes the pid go away: a child that was
  // killed but not reaped still counts as an existing process.
  auto stopped = remote_access_screen();  // the same pid, its process gone
  ASSERT_TRUE(is<screen::RemoteOn>(stopped));
  EXPECT_FALSE(std::get<screen::RemoteOn>(stopped).running);
}

TEST_F(WindowWorkersTest, TheRemoteAccessScreenShowsABrokenRemoteJsonAsTheFormWithItsError) {
  auto off = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOff>(off));
  // No remote.json at all is the ordinary state of remote access being off, not an error.
  EXPECT_EQ(std::get<screen::RemoteOff>(off).error, std::nullopt);
  // Nothing has been saved in this test, so the folder has to be made before the broken file can
  // be put there.
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "remote.json") << "{ not json";
  auto broken = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOff>(broken));
  // An assertion and not an expectation, because the next line reads through the optional.
  ASSERT_TRUE(std::get<screen::RemoteOff>(broken).error);
  EXPECT_NE(std::get<screen::RemoteOff>(broken).error->find("remote.json"), std::string::npos);
}

TEST_F(WindowWorkersTest, AShareTheServerRefusesEndsWithItsErrorAndNoHostEvent) {
  CannedServer server({raw_reply(503, "Service Unavailable", "")});
  ShareOptions options;
  options.server = server.url();
  options.name = "PC";
  workers_.share(notifier_, options.host_config(), ask_consent_in_window(notifier_), base::CancellationToken());
  // The first event is already the end, so no event of a host came before it.
  UiEvent ended = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::ShareEnded>(ended)) << ended.index();
  const auto& error = std::get<ui_event::ShareEnded>(ended).error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("the server refused a code: ", 0), 0u) << *error;
}

TEST_F(WindowWorkersTest, StartingAtLoginShowsHowTheStartWent) {
  // Each case pairs the login step's answer with what the screen must say. An error's context goes
  // in front of its text: "schtasks /create failed" with the context "the login task" reads "the
  // login task: schtasks /create failed".
  struct Case {
    Result<LoginTaskStart> outcome;
    bool running;
    std::optional<std::string> note;
  } cases[] = {
      {LoginTaskStart{true, "/logs/remote.log"}, true, std::nullopt},
      {LoginTaskStart{false, "/logs/remote.log"}, false, "Starting; its log: /logs/remote.log"},
      {Error("schtasks /create failed").context("the login task"), false,
       "Could not start it at login: the login task: schtasks /create failed"},
  };
  for (const auto& c : cases) {
    WindowFakeSteps fake;
    fake.login = c.outcome;
    // These settings are never saved, so the screen is built from the argument and the step's
    // outcome and doesn't need remote.json.
    with_steps(fake).start_at_login(notifier_, window_saved_settings());
    auto shown = next_screen<ui_event::RemoteScreen>();
    ASSERT_TRUE(is<screen::RemoteOn>(shown));
    const auto& on = std::get<screen::RemoteOn>(shown);
    EXPECT_EQ(on.name, "Office");
    // Holds for the failed start as well; there the failure is told by the note alone.
    EXPECT_TRUE(on.starts_at_login);
    EXPECT_EQ(on.running, c.running);
    EXPECT_EQ(on.note, c.note);
  }
}

// Adds one source at a time (login task, pid file, service, Windows build, settings, status pipe)
// and reads the screen anew after each. The order matters: every step builds on what the earlier
// ones left on disk.
TEST_F(WindowWorkersTest, TheRemoteAccessScreenReadsTheLoginTaskTheServiceAndItsPipe) {
  auto saved = window_saved_settings();
  ASSERT_TRUE(save_remote_settings(saved).ok());
  // The definition goes in as UTF-16LE, led by its byte order mark FF FE.
  const std::string definition =
      "\xFF\xFE" + os::utf8_to_utf16le(login_task_definition("u", "/bin/true", ""));
  ASSERT_TRUE(os::TaskScheduler().create(std::string(kLoginTaskName), definition).ok());
  // Reads the whole screen from disk again at each call. Assertions need a function that returns
  // void, so a wrong screen is recorded as a failure and an empty RemoteOn is returned.
  auto on = [] {
    auto s = remote_access_screen();
    EXPECT_TRUE(is<screen::RemoteOn>(s)) << screen_name(s);
    return is<screen::RemoteOn>(s) ? std::get<screen::RemoteOn>(s) : screen::RemoteOn{};
  };
  auto idle = on();
  EXPECT_TRUE(idle.starts_at_login);
  EXPECT_FALSE(idle.running);
  // The task exists, so the note no longer complains about the start at login; without a pid file
  // it says instead that nothing runs.
  EXPECT_EQ(idle.note, std::optional<std::string>("It isn't running."));
  EXPECT_EQ(idle.service, ServiceSetup::NoService);

  // This test program counts as a running copy.
  std::ofstream(dir_ / "config" / "remote.pid") << ::getpid();
  auto running = on();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.note, std::nullopt);

  // The service: its monitor line follows the Windows build and remote.json.
  os::services::ServiceConfig config;
  config.program = "/bin/true";
  ASSERT_TRUE(os::services::ServiceManager().create(std::string(system::kServiceName), config).ok());
  // No Windows build is in the emulated registry yet, and that counts as too old for the virtual
  // monitor.
  EXPECT_EQ(on().service, ServiceSetup::NeedsWindows11);
  // Windows 11 begins at build 22000, so 22631 lifts the service out of NeedsWindows11.
  ASSERT_TRUE(os::registry_write_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
                                        "22631").ok());
  EXPECT_EQ(on().service, ServiceSetup::VirtualMonitorAuto);
  saved.no_virtual_monitor = true;
  ASSERT_TRUE(save_remote_settings(saved).ok());
  EXPECT_EQ(on().service, ServiceSetup::VirtualMonitorNever);
  EXPECT_EQ(on().note, std::nullopt);  // no status pipe: not paused

  // The checks above have been made by now, so without root only the pipe's part is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "the status pipe's clients trust only a server of root";
  proto::Status paused{"Office", proto::State::Paused{}};
  // The watch starts out with the paused state, so a client sees it without any further update
  // being sent.
  auto [status_tx, status_rx] = base::watch(paused);
  auto [commands_tx, commands_rx] = base::unbounded_channel<proto::CommandKind>();
  base::CancellationToken stop;
  auto server = runtime_.spawn(system::run_status_pipe_server(std::move(status_rx), std::move(commands_tx),
                                                              system::status_pipe_path(), stop));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server is started on the runtime and may not be listening yet. If it never answers within
  // the 10 s, the loop ends and the note's check below fails.
  while (!system::query_service_status() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(on().note, std::optional<std::string>("Paused from the icon in the notification area, until resumed "
                                                  "there or the computer restarts."));
  // Without this user's copy (the icon), the service's copy still runs it.
  ::unlink((dir_ / "config" / "remote.pid").c_str());
  // With the pid file gone, only the answer on the status pipe can say that it runs.
  auto service_only = on();
  EXPECT_TRUE(service_only.running);
  EXPECT_EQ(service_only.note, std::optional<std::string>("Paused from the icon in the notification area, until "
                                                          "resumed there or the computer restarts."));
  stop.cancel();
  // The server has to be gone before the screen is read again, or its last answer could still be
  // taken for a running copy.
  EXPECT_TRUE(server.wait_blocking_for(5s));
  auto neither = on();
  EXPECT_FALSE(neither.running);
  EXPECT_EQ(neither.note, std::optional<std::string>("It isn't running."));  // paused only while it runs
}

// Each change is tried under conditions that are added step by step: no settings, no service
// manager, a refused prompt, then a service in place. The outcome arrives as the note on the
// remote-access screen, and what is on disk is checked beside it.
TEST_F(WindowWorkersTest, ServiceAndMonitorChangesShowTheirOutcomeOnTheScreen) {
  // Without remote.json the screen is the form, and no outcome is shown.
  workers_.set_service(notifier_, true);
  auto off = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOff>(off));
  EXPECT_EQ(std::get<screen::RemoteOff>(off).error, std::nullopt);

  auto saved = window_saved_settings();
  ASSERT_TRUE(save_remote_settings(saved).ok());
  const std::string refused = "Administrator rights weren't given: nothing changed.";
  const std::string no_login_task =
      "It doesn't start at login yet, so it's reachable only while tolvexan remote run runs in a terminal.";
  // Runs one worker call and takes the one screen that it posts. On another screen it records a
  // failure and returns no note, which matches none of the texts compared below.
  auto note_after = [&](auto start) {
    start();
    auto s = next_screen<ui_event::RemoteScreen>();
    EXPECT_TRUE(is<screen::RemoteOn>(s)) << screen_name(s);
    return is<screen::RemoteOn>(s) ? std::get<screen::RemoteOn>(s).note : std::nullopt;
  };
  // Asks the file and not the screen. Loading can fail, find no settings or return them, so all
  // three are told apart before the flag is read.
  auto no_monitor = [&] {
    auto now = load_remote_settings();
    return now.ok() && *now && (*now)->no_virtual_monitor;
  };
  // Rights that would be given, but no service manager: the step's error
  // is shown, and the screen still says what is true (no service).
  fs::create_directories(system_root_ / "elevation");
  std::ofstream(system_root_ / "elevation" / "policy") << "allow\n";
  workers_.set_service(notifier_, true);
  // Taken directly and not through note_after, because the service's state on the same screen is
  // checked too.
  auto failed = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOn>(failed)) << screen_name(failed);
  EXPECT_EQ(std::get<screen::RemoteOn>(failed).note,
            std::optional<std::string>("Could not set it up: the service manager is not running "
                                       "(`tolvexan-services run` starts it)"));
  EXPECT_EQ(std::get<screen::RemoteOn>(failed).service, ServiceSetup::NoService);
  EXPECT_FALSE(system::service_installed());
  // Back to the emulation's default answer, a refusal, on which the rest of the test relies.
  fs::remove(system_root_ / "elevation" / "policy");

  // From here on a service manager answers, so a failure can no longer come from its absence. It
  // stays up until the end of the test.
  desktop::testing::RunningManager manager(system_root_);
  // The administrator prompt is refused (the emulation's default).
  EXPECT_EQ(note_after([&] { workers_.set_service(notifier_, true); }), refused);
  // The refused attempt must not leave a settings file for a service that was never installed.
  EXPECT_FALSE(fs::exists(dir_ / "config" / "service-settings"));
  EXPECT_EQ(note_after([&] { workers_.set_virtual_monitor(notifier_, true); }),
            "Could not change it: the virtual monitor needs Windows 11");
  // Without the service the choice needs no rights: remote.json keeps it.
  EXPECT_EQ(note_after([&] { workers_.set_virtual_monitor(notifier_, false); }), no_login_task);
  // The flag is the reverse of the argument: set_virtual_monitor(false) stores no_virtual_monitor
  // = true. The note was the screen's ordinary one, as a change that worked adds no text.
  EXPECT_TRUE(no_monitor());

  // With the service the choice goes to it first: refused, nothing changes.
  os::services::ServiceConfig config;
  config.program = "/bin/true";
  ASSERT_TRUE(os::services::ServiceManager().create(std::string(system::kServiceName), config).ok());
  // With a Windows 11 build in place the request for the monitor gets past the check that ended it
  // earlier and reaches the prompt.
  ASSERT_TRUE(os::registry_write_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
                                        "22631").ok());
  EXPECT_EQ(note_after([&] { workers_.set_virtual_monitor(notifier_, true); }), refused);
  // Still the choice stored before. Had remote.json been written ahead of the prompt, this would
  // now be false.
  EXPECT_TRUE(no_monitor());
  EXPECT_EQ(note_after([&] { workers_.set_service(notifier_, false); }), refused);
  // The emulation writes one line here for each prompt. The monitor changes made without the
  // service add none: the first failed on the Windows version, the second needed no rights.
  std::ifstream asked(system_root_ / "elevation" / "asked");
  std::string line;
  int prompts = 0;
  while (std::getline(asked, line)) ++prompts;
  EXPECT_EQ(prompts, 3);  // service on, monitor with the service, service off
}

// Remote access counts as off once the server no longer has the computer. If the server fails,
// remote.json stays and the screen still shows it as on, with the reason.
TEST_F(WindowWorkersTest, TurningOffEndsTheLoginTaskAndTakesTheComputerOffTheAccount) {
  struct Case {
    std::string reply;
    bool turned_off;
  } cases[] = {
      {raw_reply(401, "Unauthorized", ""), true},  // the server no longer knows it: done as well
      {raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})"), false},
  };
  for (const auto& c : cases) {
    CannedServer server({c.reply});
    auto saved = window_saved_settings();
    saved.server = server.url();
    // Saved anew for each case: the first one ends with the file deleted, and each has its own
    // server's address.
    ASSERT_TRUE(save_remote_settings(saved).ok());
    WindowFakeSteps fake;
    with_steps(fake).turn_off_remote_access(notifier_);
    auto shown = next_screen<ui_event::RemoteScreen>();
    // The login task is removed in both cases, also when the server then fails to take the
    // computer off.
    EXPECT_EQ(*fake.calls, std::vector<std::string>{"remove login task"});
    EXPECT_EQ(in_config("remote.json"), !c.turned_off);
    if (c.turned_off) {
      ASSERT_TRUE(is<screen::RemoteOff>(shown));
      EXPECT_EQ(std::get<screen::RemoteOff>(shown).error, std::nullopt);
    } else {
      ASSERT_TRUE(is<screen::RemoteOn>(shown));
      EXPECT_EQ(std::get<screen::RemoteOn>(shown).note,
                std::optional<std::string>("Could not turn it off: the server said: the store is broken"));
    }
  }
}

// Signs manifests with the test key whose public half test builds carry.
struct WindowUpdateSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Derives the key pair from the stored seed. The same seed gives the same pair on every run,
  // which is what lets the signatures match the public half built into the program.
  WindowUpdateSigner() {
    // sodium_init returns 0 the first time and 1 when the library is ready already; only a
    // negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    std::ifstream in(std::string(TOLVEXAN_SOURCE_DIR) + "/tests/support/update_test.key");
    std::string seed_text;
    in >> seed_text;
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::size_t len = 0;
    EXPECT_EQ(sodium_base642bin(seed, sizeof seed, seed_text.data(), seed_text.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  // The signature covers a text made from the manifest's fields, so they must all be filled in
  // before this is called; a field changed later no longer fits the signature.
  void sign(proto::UpdateManifest& m) const {
    const std::string text = update_signed_text("windows", m);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    // The length includes a terminating zero, which sodium_bin2base64 writes too: 64 signature
    // bytes make 88 characters, so 89 here.
    std::string out(sodium_base64_ENCODED_LEN(sizeof sig, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    // Drops that terminating zero, which would otherwise become part of the signature's text.
    out.pop_back();
    m.signature = out;
  }
};

// A program image whose build stamp is `build`, and its signed manifest.
std::pair<std::string, proto::UpdateManifest> window_update(std::uint64_t build) {
  // Two literals, because E is a hex digit: in one literal the escape would read on as \x7fE.
  std::string image = "\x7f" "ELF";
  // Each character is followed by a zero byte, which is UTF-16LE for ASCII: '0' becomes 30 00. The
  // stamp is thus stored as wide text inside the image.
  for (char c : "0.1.1 (build " + std::to_string(build) + ")") image += {c, '\0'};
  image += "rest of the program";
  proto::UpdateManifest m;
  m.version = "0.1.1";
  m.build = build;
  m.file = "tolvexan-0.1.1.exe";
  m.size = image.size();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(image.data()), image.size());
  for (unsigned char b : digest) {
    // The high half of the byte first, then the low one: 0x3C gives "3" and "c".
    m.sha256 += "0123456789abcdef"[b >> 4];
    m.sha256 += "0123456789abcdef"[b & 15];
  }
  // Last, since the version, build, file name, size and hash must be final before they are signed.
  WindowUpdateSigner().sign(m);
  return {image, m};
}

TEST_F(WindowWorkersTest, TheUpdateCheckAnswersAnOfferNoneOrWhyNot) {
  // Builds are compared as numbers: 202701010000 is above this one and is offered, while the same
  // number as the running build is not.
  const std::uint64_t running = 202612150000;
  const fs::path folder = dir_ / "installed";
  fs::create_directories(folder);
  auto [image, newer] = window_update(202701010000);
  // A copy, so it still carries the signature made for version 0.1.1.
  auto forged = newer;
  forged.version = "0.1.2";  // no longer what was signed
  // A 404 belongs with the cases that have no update: a server that has none to give is not a
  // failed check.
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> offered;  // none: no update
    std::optional<std::string> failure;
  } cases[] = {
      {raw_reply(200, "OK", newer.to_json()), newer.build, std::nullopt},
      {raw_reply(200, "OK", window_update(running).second.to_json()), std::nullopt, std::nullopt},
      {raw_reply(404, "Not Found", R"({"error":"not found"})"), std::nullopt, std::nullopt},
      {raw_reply(200, "OK", forged.to_json()), std::nullopt, "the update isn't signed with our update key"},
  };
  for (const auto& c : cases) {
    CannedServer server({c.reply});
    workers_.check_updates(notifier_, server.url(), InstalledCopy{running, folder});
    UiEvent e = next();
    // One request for each check, on a server made for this case alone.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /api/updates/windows ", 0), 0u) << server.requests()[0];
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<ui_event::UpdateCheckFailed>(e)) << e.index();
      EXPECT_NE(std::get<ui_event::UpdateCheckFailed>(e).error.find(*c.failure), std::string::npos)
          << std::get<ui_event::UpdateCheckFailed>(e).error;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ui_event::UpdateChecked>(e)) << e.index();
    const auto& offer = std::get<ui_event::UpdateChecked>(e).offer;
    // Reduces the offer to its build number, so that "no offer" on both sides compares as equal.
    EXPECT_EQ(offer ? std::optional<std::uint64_t>(offer->manifest.build) : std::nullopt, c.offered);
    if (offer) {
      // The folder was made empty and this test never fills it, so no copy of the offered build
      // can be there.
      EXPECT_FALSE(offer->already_installed);
    }
  }
}

TEST_F(WindowWorkersTest, AnUpdatePlacesTheCheckedProgramOrSaysWhyNot) {
  const fs::path folder = dir_ / "installed";
  fs::create_directories(folder);
  auto [image, manifest] = window_update(202701010000);
  // The whole reply is written out by hand because its body is the image, zero bytes included,
  // with a length that must match it.
  const std::string download = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(image.size()) + "\r\nConnection: close\r\n\r\n" + image;
  {
    std::string spoiled = download;
    // Flips the lowest bit of the last byte, so the final "m" arrives as "l". The length stays
    // right, and only the hash can tell the difference.
    spoiled.back() ^= 1;
    CannedServer server({spoiled});
    workers_.update(notifier_, server.url(), manifest, folder, false);
    UiEvent e = next();
    ASSERT_TRUE(std::holds_alternative<ui_event::Updated>(e)) << e.index();
    const auto& error = std::get<ui_event::Updated>(e).error;
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("the download doesn't match the manifest's hash"), std::string::npos) << *error;
    // A download that fails its check leaves nothing in the folder, not even a partial file.
    EXPECT_TRUE(fs::is_empty(folder));
  }
  CannedServer server({download});
  workers_.update(notifier_, server.url(), manifest, folder, false);
  UiEvent e = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::Updated>(e)) << e.index();
  EXPECT_EQ(std::get<ui_event::Updated>(e).error, std::nullopt);
  EXPECT_EQ(server.requests().at(0).rfind("GET /download/tolvexan-0.1.1.exe ", 0), 0u) << server.requests()[0];
  // The one download is placed under both program names.
  EXPECT_EQ(window_file_text(folder / "tolvexanw"), image);
  EXPECT_EQ(window_file_text(folder / "tolvexan"), image);

  // Installed already (by the service, say): nothing is fetched.
  CannedServer untouched({download});
  // With the last argument true the worker reports success without asking the server, whose reply
  // stays unused.
  workers_.update(notifier_, untouched.url(), manifest, folder, true);
  UiEvent again = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::Updated>(again));
  EXPECT_EQ(std::get<ui_event::Updated>(again).error, std::nullopt);
  EXPECT_TRUE(untouched.requests().empty());
}

TEST_F(WindowWorkersTest, TheInstallStartsTheInstalledCopyOnlyWhenItWorked) {
  struct Case {
    Result<fs::path> installed;
    Result<void> started;
    std::optional<std::string> error;
    // Counts attempts, not successes: a start that fails was still called once, while a failed
    // install never gets that far.
    std::size_t starts;
  } cases[] = {
      {fs::path("/opt/tolvexan/tolvexanw"), Result<void>(), std::nullopt, 1},
      {Error("No space left on device").context("/opt/tolvexan"), Result<void>(),
       "/opt/tolvexan: No space left on device", 0},
      {fs::path("/opt/tolvexan/tolvexanw"), Error("Permission denied"), "Permission denied", 1},
  };
  for (const auto& c : cases) {
    WindowFakeSteps fake;
    fake.installed = c.installed;
    fake.started = c.started;
    with_steps(fake).install(notifier_);
    UiEvent e = next();
    ASSERT_TRUE(std::holds_alternative<ui_event::Installed>(e)) << e.index();
    EXPECT_EQ(std::get<ui_event::Installed>(e).error, c.error);
    // Only the start is recorded among the steps used here, so the size is the number of starts;
    // any login task step would show up as well.
    EXPECT_EQ(fake.calls->size(), c.starts);
    if (c.starts == 1) {
      EXPECT_EQ(fake.calls->at(0), "start /opt/tolvexan/tolvexanw");
    }
  }
}

// Pins down the exact text that is hashed: server, device, token and PIN key joined by line
// breaks, with one more line when the virtual monitor is turned off. Name, owner and the shell
// setting are left out, so changing them keeps the fingerprint the same.
TEST(WindowServiceSettings, TheFingerprintCoversWhatTheServiceUsesOnly) {
  auto hex_sha256 = [](std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char b : digest) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  };
  proto::remote::Saved saved;
  saved.server = "a";
  saved.device = "b";
  saved.token = "c";
  saved.pin_key = "d";
  // Seven bytes: four letters and the three line breaks between them, with none at the end.
  EXPECT_EQ(service_settings_fingerprint(saved), hex_sha256(std::string_view("a\nb\nc\nd", 7)));
  saved.name = "Office";
  saved.owner = "ann@x";
  saved.shell = true;
  EXPECT_EQ(service_settings_fingerprint(saved), hex_sha256("a\nb\nc\nd"));
  // The extra line exists only while this is set, so settings without it keep the fingerprint they
  // had.
  saved.no_virtual_monitor = true;
  EXPECT_EQ(service_settings_fingerprint(saved), hex_sha256("a\nb\nc\nd\nno-virtual-monitor"));
  // 32 bytes of SHA-256, two hex digits each.
  EXPECT_EQ(service_settings_fingerprint(saved).size(), 64u);
}

}  // namespace
}  // namespace tolvexan::desktop::ui::main_window
