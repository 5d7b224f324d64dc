// When the update watcher of a running remote access looks for a new build:
// its schedule, kept apart from the clock so that tests can pass `now` in,
// and the process-wide "check now" request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/install/update.hpp"

namespace tolvexan::desktop {

struct UpdateTiming {
  using duration = std::chrono::steady_clock::duration;
  duration wake_up = std::chrono::seconds(60);
  duration first_check = std::chrono::seconds(60);
  duration next_check = std::chrono::seconds(1800);
  duration while_connected = std::chrono::seconds(600);
  duration after_failed_install = std::chrono::seconds(3600);
  duration restart_wait = std::chrono::seconds(10);
};

class UpdateSchedule {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using FileTime = std::optional<std::filesystem::file_time_type>;

  UpdateSchedule(time_point now, FileTime installed_file_time, UpdateTiming timing = {});

  struct Wake {
    bool installed_file_changed = false;  // read the installed build anew
    bool check = false;                   // ask the service now
  };
  // One wake-up: after the wait, or early because a check was asked for.
  Wake on_wake(time_point now, bool asked, FileTime installed_file_time, bool session_active);
  void install_failed(time_point now) { next_check_ = now + timing_.after_failed_install; }

  time_point next_check() const { return next_check_; }

 private:
  UpdateTiming timing_;
  time_point next_check_;
  FileTime last_seen_;
};

// Asks every update watcher of this process to check at once (the icon's
// "check for updates"); a request while a watcher is busy is kept, several
// count as one.
void check_updates_now();
base::WatchReceiver<std::uint64_t> subscribe_check_updates_now();

// What the update watcher works with; tests put their own in.
struct UpdateWatcherParts {
  UpdateTiming timing;
  std::function<std::optional<InstalledCopy>()> installed_dir;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> installed_build;
  // The last-modified time of the install folder's window twin.
  std::function<UpdateSchedule::FileTime(const std::filesystem::path& file)> file_time;
  std::function<base::Task<Result<std::optional<UpdateOffer>>>(std::string server, std::filesystem::path dir,
                                                               std::uint64_t own_build)>
      check;
  std::function<base::Task<Result<void>>(std::string server, proto::UpdateManifest, std::filesystem::path dir)>
      install;
  // The wait between two looks at whether someone is still connected.
  std::function<base::Task<void>(std::chrono::steady_clock::duration)> sleep;
  std::function<void(std::string_view line)> print;
  // "Check now" requests; none: the process-wide ones.
  std::optional<base::WatchReceiver<std::uint64_t>> asked;

  // The installed copy, the update service, the clock and standard output.
  static UpdateWatcherParts standard();
};

// The watcher's loop (remote_update_loop runs it with the standard parts).
base::Task<void> run_update_watcher(std::string server, std::shared_ptr<std::atomic<bool>> session_active,
                                    base::OneshotSender<base::Unit> notice, UpdateWatcherParts parts);

// Starts the newly installed build after a run ended with `Updated`: through
// the login task when there is one (about two seconds later, once this
// process has ended: "The new version starts in a moment."), else the
// program of the same name in the install folder (or this very file when
// this copy is not installed) with the same arguments and environment, not
// waited for ("Started the new version.").
Result<void> restart_on_new_version();

}  // namespace tolvexan::desktop
