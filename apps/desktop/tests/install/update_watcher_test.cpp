// When the remote-access update watcher checks, with `now` passed in, and
// the restart onto a new build through the login task.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../scoped_env.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/update_watcher.hpp"
#include "tolvexan/os/task_scheduler.hpp"

namespace tolvexan::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ScheduleWatch {
  Clock::time_point start = Clock::time_point() + 1000h;
  UpdateSchedule schedule{start, std::nullopt};
  // The wake-ups of the watcher: every minute, checks included.
  UpdateSchedule::Wake at(std::chrono::seconds t, bool asked = false, bool connected = false,
                          UpdateSchedule::FileTime file = std::nullopt) {
    return schedule.on_wake(start + t, asked, file, connected);
  }
};

TEST(UpdateSchedule, FirstCheckAfterAMinuteThenEveryHalfHour) {
  ScheduleWatch w;
  EXPECT_FALSE(w.at(59s).check);
  EXPECT_TRUE(w.at(60s).check);
  EXPECT_FALSE(w.at(120s).check);
  EXPECT_FALSE(w.at(60s + 1799s).check);
  EXPECT_TRUE(w.at(60s + 1800s).check);
  // A late wake-up counts from itself, not from the due time.
  EXPECT_TRUE(w.at(60s + 1800s + 1800s + 45s).check);
  EXPECT_FALSE(w.at(60s + 1800s + 1800s + 45s + 1799s).check);
}

TEST(UpdateSchedule, ConnectedPostponesByTenMinutesAndAskingChecksAtOnce) {
  ScheduleWatch w;
  // Asked while someone is connected: no check, the next one 600 s later.
  EXPECT_FALSE(w.at(10s, true, true).check);
  EXPECT_EQ(w.schedule.next_check(), w.start + 610s);
  EXPECT_FALSE(w.at(600s).check);
  EXPECT_TRUE(w.at(610s).check);
  // After a failed install the next check waits an hour, but asking wins.
  w.schedule.install_failed(w.start + 620s);
  EXPECT_FALSE(w.at(620s + 3599s).check);
  EXPECT_TRUE(w.at(700s, true).check);
}

TEST(UpdateSchedule, AChangedInstalledFileIsReportedOnce) {
  ScheduleWatch w;
  const auto t1 = std::filesystem::file_time_type::clock::now();
  EXPECT_TRUE(w.at(1s, false, false, t1).installed_file_changed);   // appeared
  EXPECT_FALSE(w.at(2s, false, false, t1).installed_file_changed);  // the same
  EXPECT_TRUE(w.at(3s, false, false, t1 + 1s).installed_file_changed);
  EXPECT_TRUE(w.at(4s).installed_file_changed);  // gone
  EXPECT_FALSE(w.at(5s).installed_file_changed);
}

// The watcher's own loop with the installed copy, the update service and
// the waits in the test's hands. It wakes only when the test asks (the
// minute's wake-up is a day away); every wake reads the installed file's
// time first, where the rig sets whether a helper is connected for that
// wake and notes how many checks came before it.
struct WatcherRig {
  static constexpr std::uint64_t kOwnBuild = 202601010000;
  std::mutex mutex;
  std::condition_variable changed;
  // What the fakes answer.
  bool installed = true;
  UpdateSchedule::FileTime file_time = std::nullopt;
  std::optional<std::uint64_t> installed_build = kOwnBuild;
  std::optional<UpdateOffer> offer;
  std::optional<std::string> install_error;
  std::vector<bool> connected_at_wake;  // wake 1, 2, ...; false past its end
  bool connect_during_install = false;
  int connected_for_sleeps = 0;  // the helper hangs up after this many restart waits
  // What the fakes saw.
  std::vector<int> checks_before_wake;  // [0]: the watcher's start
  int checks = 0;
  int installs = 0;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::vector<std::string> printed;

  std::shared_ptr<std::atomic<bool>> session_active = std::make_shared<std::atomic<bool>>(false);
  base::WatchSender<std::uint64_t> ask_tx;
  std::optional<base::WatchReceiver<std::uint64_t>> ask_rx;
  std::uint64_t asks = 0;
  std::optional<base::OneshotReceiver<base::Unit>> notice;
  base::Runtime runtime{2};
  std::optional<base::JoinHandle<void>> task;

  WatcherRig() {
    auto [tx, rx] = base::watch<std::uint64_t>(0);
    ask_tx = std::move(tx);
    ask_rx.emplace(std::move(rx));
  }
  ~WatcherRig() {
    if (task) task->abort();
    task.reset();
    runtime.shutdown(std::chrono::milliseconds(500));
  }

  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
  template <typename F>
  void until(F f, const char* what) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, f)) << what;
  }

  UpdateWatcherParts parts() {
    UpdateWatcherParts p;
    p.timing.wake_up = std::chrono::hours(24);
    p.asked = std::move(*ask_rx);
    p.installed_dir = [this]() -> std::optional<InstalledCopy> {
      if (!installed) return std::nullopt;
      return InstalledCopy{kOwnBuild, "/opt/tolvexan"};
    };
    p.installed_build = [this](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, "/opt/tolvexan");
      return locked([&] { return installed_build; });
    };
    p.file_time = [this](const std::filesystem::path& file) {
      EXPECT_EQ(file, std::filesystem::path("/opt/tolvexan") / kWindowProgram);
      std::lock_guard lock(mutex);
      const std::size_t wake = checks_before_wake.size();
      if (wake > 0) session_active->store(wake <= connected_at_wake.size() && connected_at_wake[wake - 1]);
      checks_before_wake.push_back(checks);
      changed.notify_all();
      return file_time;
    };
    p.check = [this](std::string server, std::filesystem::path, std::uint64_t own)
        -> base::Task<Result<std::optional<UpdateOffer>>> {
      EXPECT_EQ(server, "http://127.0.0.1:9");
      EXPECT_EQ(own, kOwnBuild);
      std::lock_guard lock(mutex);
      ++checks;
      changed.notify_all();
      co_return offer;
    };
    p.install = [this](std::string, proto::UpdateManifest, std::filesystem::path) -> base::Task<Result<void>> {
      std::lock_guard lock(mutex);
      ++installs;
      if (install_error) co_return Error(*install_error);
      if (connect_during_install) session_active->store(true);
      co_return Result<void>();
    };
    p.sleep = [this](std::chrono::steady_clock::duration d) -> base::Task<void> {
      std::lock_guard lock(mutex);
      sleeps.push_back(d);
      if (static_cast<int>(sleeps.size()) >= connected_for_sleeps) session_active->store(false);
      co_return;
    };
    p.print = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      printed.emplace_back(line);
      changed.notify_all();
    };
    return p;
  }

  void start() {
    auto [tx, rx] = base::oneshot<base::Unit>();
    notice.emplace(std::move(rx));
    task.emplace(runtime.spawn(run_update_watcher("http://127.0.0.1:9", session_active, std::move(tx), parts())));
    until([&] { return !checks_before_wake.empty(); }, "the watcher never started");
  }
  // "Check for updates" from the icon; returns once the wake it causes has begun.
  void ask() {
    const std::size_t before = locked([&] { return checks_before_wake.size(); });
    ask_tx.send(++asks);
    until([&] { return checks_before_wake.size() > before; }, "the watcher never woke");
  }
  std::vector<std::string> lines() {
    return locked([&] { return printed; });
  }
};

UpdateOffer offer_of(std::uint64_t build, bool already_installed) {
  UpdateOffer offer;
  offer.manifest.version = "0.1.1";
  offer.manifest.build = build;
  offer.already_installed = already_installed;
  return offer;
}

TEST(UpdateWatcherLoop, EachWayToARestart) {
  {
    SCOPED_TRACE("not an installed copy: over at once, no notice");
    WatcherRig rig;
    rig.installed = false;
    auto [tx, rx] = base::oneshot<base::Unit>();
    rig.task.emplace(rig.runtime.spawn(run_update_watcher("http://127.0.0.1:9", rig.session_active, std::move(tx),
                                                          rig.parts())));
    EXPECT_EQ(rx.recv_blocking(10s), std::nullopt);
    EXPECT_TRUE(rig.lines().empty());
  }
  {
    SCOPED_TRACE("an offered build is installed");
    WatcherRig rig;
    rig.offer = offer_of(202602020000, false);
    rig.start();
    rig.ask();
    EXPECT_TRUE(rig.notice->recv_blocking(10s).has_value());
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Installing version 0.1.1 (build 202602020000)\xE2\x80\xA6"}));
    EXPECT_EQ(rig.locked([&] { return rig.installs; }), 1);
  }
  {
    SCOPED_TRACE("the offered build is installed already");
    WatcherRig rig;
    rig.offer = offer_of(202602020000, true);
    rig.start();
    rig.ask();
    EXPECT_TRUE(rig.notice->recv_blocking(10s).has_value());
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Version 0.1.1 (build 202602020000) is installed already"}));
    EXPECT_EQ(rig.locked([&] { return rig.installs; }), 0);
  }
  {
    SCOPED_TRACE("a build put into the install folder: the same one is remembered, a newer one restarts");
    WatcherRig rig;
    rig.start();
    const auto t0 = std::filesystem::file_time_type::clock::now();
    rig.locked([&] { rig.file_time = t0; });
    rig.ask();
    rig.until([&] { return rig.checks == 1; }, "no check on the first ask");  // nothing offered
    rig.locked([&] {
      rig.file_time = t0 + 1s;
      rig.installed_build = WatcherRig::kOwnBuild + 1;
    });
    EXPECT_FALSE(rig.notice->try_recv().has_value());
    rig.ask();
    EXPECT_TRUE(rig.notice->recv_blocking(10s).has_value());
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"A newer version is installed: restarting on it\xE2\x80\xA6"}));
    EXPECT_EQ(rig.locked([&] { return rig.checks; }), 1) << "the newer build restarts before any check";
  }
}

TEST(UpdateWatcherLoop, NobodyIsThrownOutAndAFailedInstallIsTriedAgainWhenAsked) {
  WatcherRig rig;
  rig.offer = offer_of(202602020000, false);
  rig.install_error = "disk full";
  rig.connected_at_wake = {true, false, false};
  rig.start();
  rig.ask();  // while a helper is connected: no check
  rig.ask();
  rig.until([&] { return rig.printed.size() == 2; }, "no failed install");
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Installing version 0.1.1 (build 202602020000)\xE2\x80\xA6",
                                                   "Update failed: disk full"}));
  EXPECT_EQ(rig.locked([&] { return rig.checks_before_wake; }), (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(rig.notice->try_recv().has_value());
  // Asking wins over the hour's wait after a failure. This time the install
  // works, but a helper connects while it runs: the restart waits for them,
  // looking every 10 s, and comes once they have gone.
  rig.locked([&] {
    rig.install_error.reset();
    rig.connect_during_install = true;
    rig.connected_for_sleeps = 3;
  });
  rig.ask();
  EXPECT_TRUE(rig.notice->recv_blocking(10s).has_value());
  EXPECT_EQ(rig.locked([&] { return rig.checks; }), 2);
  EXPECT_EQ(rig.locked([&] { return rig.sleeps; }),
            (std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(10))));
}

TEST(RestartOnNewVersion, GoesThroughTheLoginTaskOnceThisProcessCouldHaveEnded) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "tolvexan_restart_task";
  fs::remove_all(root);
  fs::create_directories(root / "config");
  testing::ScopedEnv env;
  env.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
  env.set("TOLVEXAN_CONFIG_DIR", (root / "config").string());
  env.set("XDG_CONFIG_HOME", (root / "xdg").string());
  // The task's program stands in for the new build.
  const std::string xml = "<Task><Actions Context=\"Author\"><Exec><Command>/bin/sleep</Command>"
                          "<Arguments>300</Arguments></Exec></Actions></Task>";
  os::TaskScheduler tasks;
  ASSERT_TRUE(tasks.create(std::string(kLoginTaskName), "\xFF\xFE" + os::utf8_to_utf16le(xml)).ok());

  ::testing::internal::CaptureStdout();
  const auto asked = std::chrono::steady_clock::now();
  auto restarted = restart_on_new_version();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The new version starts in a moment.\n");
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();

  const fs::path pid_file = root / "system/users" / std::to_string(::getuid()) / "tasks" / kLoginTaskName / "pid";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  long pid = 0;
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pid, 0) << "the task never ran";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s) << "it did not wait for this process to end";
  // The pid is written by the process that then becomes the task's program.
  const std::string expected("/bin/sleep\0" "300\0", 15);
  std::string seen;
  while (seen != expected && std::chrono::steady_clock::now() < deadline) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream args;
    args << cmdline.rdbuf();
    seen = args.str();
    if (seen != expected) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(tasks.end(std::string(kLoginTaskName)).ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvexan::desktop
