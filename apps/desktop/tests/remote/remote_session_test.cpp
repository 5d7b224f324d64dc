// The remote-access session loop with a scripted host loop and update
// watcher: the lines it prints for each host event, how the run ends, and a
// rename that cannot be saved.
#include "desktop/remote/remote_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../scoped_env.hpp"
#include "base/log.hpp"
#include "desktop/remote/remote_settings.hpp"

namespace tolvexan::desktop {
namespace {

using host::HostEvent;
namespace fs = std::filesystem;

HostEvent online() { return HostEvent{HostEvent::Online{}}; }
HostEvent offline(std::string text) { return HostEvent{HostEvent::Offline{std::move(text)}}; }
// The second field is a fixed filler; the expected lines identify the person by the first one, the
// email address.
HostEvent connecting(std::string email) { return HostEvent{HostEvent::Connecting{proto::Person{std::move(email), "H"}}}; }
HostEvent connected(std::string email) { return HostEvent{HostEvent::Connected{proto::Person{std::move(email), "H"}}}; }
HostEvent ended(std::string text) { return HostEvent{HostEvent::Ended{std::move(text)}}; }
HostEvent renamed(std::string name) { return HostEvent{HostEvent::HostName{std::move(name)}}; }
// Used only where the active flag is checked, as an event that belongs to no running session.
HostEvent code() { return HostEvent{HostEvent::Code{"123456789012", 0}}; }

// What the scripted host loop does: send its events, then (when asked) wait
// for the run's stop, then end with its result.
struct HostScript {
  std::vector<HostEvent> events;
  // The script then ends only once something cancels the stop token, so it needs a watcher that
  // announces an update; with another one the run would not finish.
  bool wait_for_stop = false;
  // Left as `{}` it is a success.
  Result<void> end;
};

// How the scripted update watcher behaves.
enum class Watcher { silent, installs_after_first_online, gives_up };

struct Run {
  std::vector<std::string> printed;
  // Entry i is the value of the flag as seen while event i was handled.
  std::vector<bool> session_active;  // after each event
  Result<void> result;
};

// Plays the update watcher. Its arguments are taken by value, so they live in the coroutine's own
// frame until it ends or is destroyed.
base::Task<void> scripted_watcher(Watcher watcher, std::shared_ptr<base::OneshotReceiver<base::Unit>> online,
                                  base::OneshotSender<base::Unit> notice) {
  // Returning destroys the sender, so the session loop meets a closed channel rather than a
  // notice, and has to carry on without updates.
  if (watcher == Watcher::gives_up) co_return;  // the notice goes unsent
  // Waits for the first Online event. The result is empty if the sender goes away unused, and then
  // no update is announced.
  auto seen = co_await online->recv();
  if (watcher == Watcher::installs_after_first_online && seen) (void)std::move(notice).send(base::Unit{});
  // Longer than any run here, so the watcher doesn't end by itself. For the silent one this also
  // keeps the unsent notice open, which sets it apart from giving up.
  co_await base::sleep_for(std::chrono::hours(24));
}

base::Task<Result<void>> scripted_host(std::shared_ptr<HostScript> script, host::HostEventSender events,
                                       base::CancellationToken stop) {
  // Everything is sent before the host loop waits or returns. The tests expect a line for the last
  // event too, so the session loop has to work off the queued events even when the host has
  // already ended.
  for (auto& e : script->events) events.send(e);
  if (script->wait_for_stop) co_await stop.cancelled();
  co_return script->end;
}

// Runs the session loop once with the scripted parts and returns what was seen. The default name
// has to match the one inside `kOnline`.
Run run_loop(HostScript script, Watcher watcher, std::string name = "office-pc") {
  // Shared ownership, because the callbacks are moved into the loop while the results are read out
  // here afterwards.
  auto printed = std::make_shared<std::vector<std::string>>();
  auto active_seen = std::make_shared<std::vector<bool>>();
  // An empty holder at first: the flag belongs to the session loop, which hands it over when it
  // starts the update watcher.
  auto active = std::make_shared<SessionActive>();
  // The watcher's trigger: the first Online event, seen through on_event.
  auto [online_tx, online_rx] = base::oneshot<base::Unit>();
  // A oneshot sender is used up by sending, so it sits in an optional that is cleared after the
  // first Online; later ones find it empty.
  auto online_sender = std::make_shared<std::optional<base::OneshotSender<base::Unit>>>(std::move(online_tx));
  auto online_receiver = std::make_shared<base::OneshotReceiver<base::Unit>>(std::move(online_rx));

  SessionLoopParts parts;
  parts.print = [printed](std::string_view line) { printed->emplace_back(line); };
  parts.on_event = [active_seen, active, online_sender](const HostEvent& e) {
    // Counts as false while the flag hasn't been handed over yet. The value is taken inside the
    // callback, so the loop must update the flag before reporting the event.
    active_seen->push_back(*active && (*active)->load());
    if (e.get<HostEvent::Online>() && *online_sender) {
      (void)std::move(**online_sender).send(base::Unit{});
      online_sender->reset();
    }
  };
  parts.update_loop = [watcher, active, online_receiver](std::string, SessionActive session_active,
                                                         base::OneshotSender<base::Unit> notice) {
    *active = std::move(session_active);
    return scripted_watcher(watcher, online_receiver, std::move(notice));
  };
  // The work is done by a free coroutine that gets the script as an argument. Captures would live
  // in the lambda object and not in the coroutine's frame, and could be gone when it resumes.
  parts.host_loop = [script = std::make_shared<HostScript>(std::move(script))](
                        host::RemoteHostSettings, host::HostEventSender events, base::CancellationToken stop,
                        std::shared_ptr<host::DisconnectReceiver>) { return scripted_host(script, events, stop); };

  host::RemoteHostSettings settings;
  settings.config.name = std::move(name);
  settings.config.server = "http://127.0.0.1:9";
  Run run;
  {
    base::Runtime runtime(2);
    run.result = runtime.block_on(remote_session_loop(std::move(settings), "owner@example.com", std::move(parts)));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  run.printed = *printed;
  run.session_active = *active_seen;
  return run;
}

const std::string kOnline = "Online: \"office-pc\" is reachable from owner@example.com's computers. Ctrl+C to stop.";

TEST(RemoteSessionLoop, PrintsEachChangeOnce) {
  struct Case {
    const char* what;
    std::vector<HostEvent> events;
    std::vector<std::string> printed;
  };
  // A line is printed when the state changes, not for each event: two onlines and two offlines
  // give one line each, with the first offline text. Offline is silent until there has been an
  // Online, and an ended session leaves the online state as it is. In the last case only the
  // escape byte is dropped, so "h@x\x1b[2J" is shown as "h@x[2J". The bytes E2 80 A6 are the
  // ellipsis in UTF-8.
  const std::vector<Case> cases = {
      {"offline before any online prints nothing", {offline("no net"), offline("still none")}, {}},
      {"online, offline, offline",
       {online(), online(), offline("Could not reach the server: refused"), offline("again")},
       {kOnline, "Offline: Could not reach the server: refused Retrying\xE2\x80\xA6"}},
      {"an ended session does not end the online spell",
       {online(), connecting("h@x"), connected("h@x"), ended("the helper left"), online()},
       {kOnline, "h@x is connecting\xE2\x80\xA6", "h@x is connected: they see this screen and can control it.",
        "Session over: the helper left"}},
      {"each online spell prints once", {online(), offline("a"), online(), offline("b"), online()},
       {kOnline, "Offline: a Retrying\xE2\x80\xA6", kOnline, "Offline: b Retrying\xE2\x80\xA6", kOnline}},
      {"control characters from outside are not printed", {connecting("h@x\x1b[2J")},
       {"h@x[2J is connecting\xE2\x80\xA6"}},
  };
  for (const auto& c : cases) {
    auto run = run_loop(HostScript{c.events, false, {}}, Watcher::silent);
    EXPECT_TRUE(run.result.ok()) << c.what;
    EXPECT_EQ(run.printed, c.printed) << c.what;
  }
}

TEST(RemoteSessionLoop, SessionActiveFollowsTheLatestEvent) {
  auto run = run_loop(HostScript{{connecting("h@x"), code(), connected("h@x"), ended("over"), connected("h@x"),
                                  online()},
                                 false,
                                 {}},
                      Watcher::silent);
  // Connecting and connected set the flag; the code, ended and online events clear it. The flag
  // may thus go from active to inactive without an ended event, as the last two entries show.
  EXPECT_EQ(run.session_active, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(RemoteSessionLoop, HowTheRunEnds) {
  const std::string updated_line = "Updated: restarting as the new version\xE2\x80\xA6";
  {
    // An installed update stops the host loop; its success becomes Updated.
    auto run = run_loop(HostScript{{online()}, true, {}}, Watcher::installs_after_first_online);
    // Updated comes back as an error value, so the result isn't ok although the host loop itself
    // ended well.
    ASSERT_FALSE(run.result.ok());
    EXPECT_TRUE(is_updated(run.result.error())) << run.result.error().to_string();
    EXPECT_EQ(run.printed, (std::vector<std::string>{kOnline, updated_line}));
  }
  {
    // The host loop's own end wins over the update.
    auto run = run_loop(HostScript{{online()}, true, host::removed_error()}, Watcher::installs_after_first_online);
    // The update notice came first here as well, but a removed computer must be reported as such
    // and not restarted.
    ASSERT_FALSE(run.result.ok());
    EXPECT_TRUE(host::is_removed(run.result.error())) << run.result.error().to_string();
    EXPECT_FALSE(is_updated(run.result.error()));
  }
  {
    // The same holds for any other failure of the host loop: its text arrives unchanged.
    auto run = run_loop(HostScript{{online()}, true, Error("the server refused the token")},
                        Watcher::installs_after_first_online);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().to_string(), "the server refused the token");
  }
  {
    // A watcher that gives up leaves the loop running, and printing.
    auto run = run_loop(HostScript{{online(), offline("gone")}, false, {}}, Watcher::gives_up);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.printed, (std::vector<std::string>{kOnline, "Offline: gone Retrying\xE2\x80\xA6"}));
  }
}

// Ends in success once it is stopped, so the result of the Ctrl+C test depends on the stop token
// being cancelled.
base::Task<Result<void>> online_until_stopped(host::HostEventSender events, base::CancellationToken stop) {
  events.send(HostEvent{HostEvent::Online{}});
  co_await stop.cancelled();
  co_return Result<void>();
}

TEST(RemoteSessionLoop, StopsOnCtrlC) {
  // Declared outside the runtime's block because `on_event` keeps a reference to the sender, which
  // has to outlive every task.
  auto quit = base::watch<std::uint64_t>(0);
  auto& quit_tx = quit.first;
  auto& quit_rx = quit.second;
  auto printed = std::make_shared<std::vector<std::string>>();
  auto print = [printed](std::string_view line) { printed->emplace_back(line); };
  SessionLoopParts parts;
  parts.print = print;
  // The session loop passes in its stop token. The signal task waits for the watched value to
  // change, prints the Stopping line and cancels the token, which lets the host loop return.
  parts.quit = [print, rx = quit_rx](base::CancellationToken stop) { return stop_remote_on_signal(stop, rx, print); };
  // Ctrl+C comes once the Online line is out.
  parts.on_event = [&quit_tx](const HostEvent&) { quit_tx.send(1); };
  // Ends at once without sending its notice, so the only thing that can stop this run is the quit
  // signal. It captures nothing, so a coroutine lambda is fine here.
  parts.update_loop = [](std::string, SessionActive, base::OneshotSender<base::Unit>) -> base::Task<void> {
    co_return;
  };
  parts.host_loop = [](host::RemoteHostSettings, host::HostEventSender events, base::CancellationToken stop,
                       std::shared_ptr<host::DisconnectReceiver>) { return online_until_stopped(events, stop); };
  host::RemoteHostSettings settings;
  settings.config.name = "office-pc";
  std::optional<Result<void>> result;
  {
    base::Runtime runtime(2);
    result.emplace(runtime.block_on(remote_session_loop(std::move(settings), "owner@example.com", std::move(parts))));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  // Stopping by hand is a normal end and not an error.
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(*printed, (std::vector<std::string>{kOnline, "Stopping\xE2\x80\xA6"}));
}

// Reads the bytes without line end conversion, so the comparison with the broken text is exact.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A rename is printed, used in the next Online line and written into
// remote.json; one that cannot be written is a warning and changes nothing else.
TEST(RemoteSessionLoop, RenameIsSavedAndAFailedSaveIsOnlyAWarning) {
  const fs::path dir = fs::path(::testing::TempDir()) / "config";
  fs::create_directories(dir);
  testing::ScopedEnv env;
  env.set("TOLVEXAN_CONFIG_DIR", dir.string());
  // The second half looks for a warning in the log, so the level is fixed here instead of being
  // left to the environment. The filter applies to the whole process and is set back at the end.
  base::log::set_filter(*base::log::Filter::parse("warn"));

  proto::remote::Saved saved;
  saved.server = "http://127.0.0.1:9";
  saved.device = "dev-1";
  saved.token = "tok";
  saved.pin_key = "key";
  saved.name = "office-pc";
  saved.owner = "owner@example.com";
  ASSERT_TRUE(save_remote_settings(saved).ok());

  // The Offline between the rename and the second Online is needed: within one online spell the
  // line isn't printed again, so the new name would not show.
  const std::vector<HostEvent> events = {online(), renamed("front-desk"), offline("a"), online()};
  // Both halves expect the same lines, which shows that a failed save doesn't alter what the user
  // sees.
  const std::vector<std::string> lines = {
      kOnline, "Renamed: this computer is now \"front-desk\" on owner@example.com's account.",
      "Offline: a Retrying\xE2\x80\xA6",
      "Online: \"front-desk\" is reachable from owner@example.com's computers. Ctrl+C to stop."};
  {
    auto run = run_loop(HostScript{events, false, {}}, Watcher::silent);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.printed, lines);
    auto loaded = load_remote_settings();
    ASSERT_TRUE(loaded.ok() && *loaded);
    EXPECT_EQ((*loaded)->name, "front-desk");
    // The rename changes the name within the stored settings; the token next to it has to remain.
    EXPECT_EQ((*loaded)->token, "tok");
  }
  {
    // Settings that can't be parsed make the save fail, because the new name has to go in beside
    // the values already there.
    const std::string broken = "{ not json";
    { std::ofstream(dir / "remote.json", std::ios::binary | std::ios::trunc) << broken; }
    ::testing::internal::CaptureStderr();
    auto run = run_loop(HostScript{events, false, {}}, Watcher::silent);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.printed, lines);
    EXPECT_NE(logged.find("saving the new name: "), std::string::npos) << logged;
    // The unreadable file is left alone rather than replaced by one holding only the new name.
    EXPECT_EQ(read_file(dir / "remote.json"), broken);
  }
  base::log::set_filter(base::log::Filter::from_env());
}

}  // namespace
}  // namespace tolvexan::desktop
