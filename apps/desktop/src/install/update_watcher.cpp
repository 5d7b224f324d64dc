/*
 * Keeps a running remote access up to date and starts the new build afterwards. run_update_watcher
 * sleeps until a timeout or a "check now" request, and UpdateSchedule decides from the time, the
 * window twin's file time and the session flag whether to read the installed build or ask the
 * service. A newer build, placed by this loop or by another process, ends the loop; once no
 * session is active the notice is sent. restart_on_new_version is the separate last step, which
 * uses the login task or spawns the program directly.
 */
#include "desktop/install/update_watcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/select.hpp"
#include "base/text.hpp"
#include "desktop/build_info.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/install/update.hpp"
#include "desktop/remote/remote_session.hpp"
#include "tolvexan/os/task_scheduler.hpp"

extern char** environ;

namespace tolvexan::desktop {

namespace {

constexpr const char* kWatcherTarget = "tolvexan::remote";

// One sender serves the whole process, made on first use. Its number is just a counter: receivers
// react to the change, not to the value.
base::WatchSender<std::uint64_t>& check_now_sender() {
  static base::WatchSender<std::uint64_t> sender = [] {
    auto [tx, rx] = base::watch<std::uint64_t>(0);
    return std::move(tx);
  }();
  return sender;
}

// A file that can't be read gives no time, so its disappearance and its return each count as a
// change for the schedule.
UpdateSchedule::FileTime file_time_of(const std::filesystem::path& file) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

void print_watch_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is buffered in blocks when it goes to a file or pipe; without the flush a line
  // could stay unseen for long.
  std::fflush(stdout);
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" gives "a", an empty argument and "b". An
// unreadable file gives an empty list, which restart_on_new_version handles.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::vector<std::string> args;
  std::string text = all.str();
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

UpdateSchedule::UpdateSchedule(time_point now, FileTime installed_file_time, UpdateTiming timing)
    : timing_(timing), next_check_(now + timing.first_check), last_seen_(installed_file_time) {}

UpdateSchedule::Wake UpdateSchedule::on_wake(time_point now, bool asked, FileTime installed_file_time,
                                             bool session_active) {
  Wake wake;
  // A request only makes the check due; it doesn't pass the session test below. Asked for during a
  // session, the check moves to 600 s from now with the default timing.
  if (asked) next_check_ = now;
  if (installed_file_time != last_seen_) {
    // Remembered at once, so each change is reported a single time, even on a wake-up that makes
    // no check.
    last_seen_ = installed_file_time;
    wake.installed_file_changed = true;
  }
  if (now < next_check_) return wake;
  if (session_active) {
    next_check_ = now + timing_.while_connected;
    return wake;
  }
  // Set before the outcome is known, so a failed check is repeated after the usual 1800 s;
  // install_failed later replaces this with 3600 s.
  next_check_ = now + timing_.next_check;
  wake.check = true;
  return wake;
}

void check_updates_now() {
  check_now_sender().send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

base::WatchReceiver<std::uint64_t> subscribe_check_updates_now() { return check_now_sender().subscribe(); }

UpdateWatcherParts UpdateWatcherParts::standard() {
  UpdateWatcherParts parts;
  parts.installed_dir = [] { return desktop::installed_dir(); };
  parts.installed_build = [](const std::filesystem::path& dir) { return desktop::installed_build(dir); };
  parts.file_time = file_time_of;
  parts.check = check_for_update;
  parts.install = download_and_install_update;
  parts.sleep = [](std::chrono::steady_clock::duration d) { return base::sleep_for(d); };
  parts.print = print_watch_line;
  return parts;
}

base::Task<void> remote_update_loop(std::string server, SessionActive session_active,
                                    base::OneshotSender<base::Unit> notice) {
  return run_update_watcher(std::move(server), std::move(session_active), std::move(notice),
                            UpdateWatcherParts::standard());
}

base::Task<void> run_update_watcher(std::string server, SessionActive session_active,
                                    base::OneshotSender<base::Unit> notice, UpdateWatcherParts parts) {
  auto installed = parts.installed_dir();
  if (!installed) {
    TVX_DEBUG(kWatcherTarget, "not an installed copy: no self-update");
    // Moved into a local so that the sender is destroyed unsent when the coroutine returns: this
    // path announces no restart.
    auto dropped = std::move(notice);
    co_return;
  }
  const UpdateTiming timing = parts.timing;
  const std::uint64_t own_build = installed->build;
  const std::filesystem::path dir = installed->dir;
  const std::filesystem::path window_twin = dir / kWindowProgram;
  auto asked_rx = parts.asked ? std::move(*parts.asked) : subscribe_check_updates_now();
  // The file time read here is the baseline, so only a replacement of the window twin after this
  // point is noticed.
  UpdateSchedule schedule(std::chrono::steady_clock::now(), parts.file_time(window_twin), timing);

  for (;;) {
    auto waiting = base::with_timeout(timing.wake_up, asked_rx.changed());
    auto woke = co_await std::move(waiting);
    const bool asked = woke.has_value() && *woke;
    if (asked) TVX_INFO(kWatcherTarget, "checking for updates now, as asked");
    const auto now = std::chrono::steady_clock::now();
    const auto file_time = parts.file_time(window_twin);
    const bool connected = session_active->load();
    auto wake = schedule.on_wake(now, asked, file_time, connected);
    if (wake.installed_file_changed) {
      auto build = parts.installed_build(dir);
      // A new file time alone proves nothing. With build 7 running, a twin stamped 7 or lower, or
      // without a readable stamp, leaves the loop running, and a check due on this wake-up still
      // follows.
      if (build && *build > own_build) {
        parts.print("A newer version is installed: restarting on it\xE2\x80\xA6");
        break;
      }
    }
    if (!wake.check) continue;
    auto checking = parts.check(server, dir, own_build);
    auto checked = co_await std::move(checking);
    if (!checked.ok()) {
      TVX_DEBUG(kWatcherTarget, "checking for updates: {}", checked.error().to_string());
      continue;
    }
    if (!*checked) continue;
    UpdateOffer offer = std::move(**checked);
    const std::string version = base::text::strip_control(offer.manifest.version);
    const std::string build = std::to_string(offer.manifest.build);
    if (offer.already_installed) {
      parts.print("Version " + version + " (build " + build + ") is installed already");
      break;
    }
    parts.print("Installing version " + version + " (build " + build + ")\xE2\x80\xA6");
    auto installing = parts.install(server, std::move(offer.manifest), dir);
    auto done = co_await std::move(installing);
    if (!done.ok()) {
      parts.print("Update failed: " + done.error().to_string());
      schedule.install_failed(std::chrono::steady_clock::now());
      continue;
    }
    break;
  }
  // Nobody is thrown out of a session for an update.
  while (session_active->load()) {
    // The flag is read again after each wait, and the notice goes out only when it is clear.
    auto waiting = parts.sleep(timing.restart_wait);
    co_await std::move(waiting);
  }
  (void)std::move(notice).send(base::Unit{});
}

Result<void> restart_on_new_version() {
  // With a login task the task starts the new build, a moment after this
  // process (most often the task's own instance) has ended.
  if (auto item = login_item_paths(); item.ok() && login_task_exists(item->task_name)) {
    TVX_CHECK(os::TaskScheduler().run_later(item->task_name, std::chrono::seconds(2)));
    print_watch_line("The new version starts in a moment.");
    return {};
  }
  auto program = running_program();
  if (!program) return Error("the running program's file can't be found");
  std::string name = program->filename().string();
  // Linux adds this to the /proc/self/exe link once the running file has been replaced or removed.
  // Cutting its 10 characters turns "tolvexan (deleted)" back into the name under which the new
  // file lies.
  constexpr std::string_view deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  std::filesystem::path start = program->parent_path() / name;
  if (auto copy = installed_dir()) start = copy->dir / name;

  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(start.string());
  args[0] = start.string();
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, start.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself and doesn't promise to set errno.
  if (rc != 0) return Error::from_errno(rc).context(start.string());
  // Not waited for: it outlives this process, which ends right after.
  print_watch_line("Started the new version.");
  return {};
}

}  // namespace tolvexan::desktop
