#include "desktop/system/service_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/install/firewall.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/system/computer_folders.hpp"
#include "desktop/system/service.hpp"
#include "host/virtual_monitor_install.hpp"
#include "tolvexan/os/access_list.hpp"
#include "tolvexan/os/firewall.hpp"
#include "tolvexan/os/services.hpp"

namespace tolvexan::desktop::system {

namespace fs = std::filesystem;
namespace svc = os::services;

namespace {

constexpr const char* kSetupTarget = "tolvexan::system::imp";

std::string tool_output(const os::ToolRun& run) {
  const std::string decoded = base::utf8::decode_lossy(run.output);
  return std::string(base::utf8::trim(decoded));
}

Result<svc::ServiceStatus> query_checked(svc::ServiceManager& manager) {
  TVX_TRY(auto status, manager.query(std::string(kServiceName)));
  if (status.state < 1 || status.state > 7) {
    return Error("the service reported status " + std::to_string(status.state) + ", which is no service state");
  }
  return status;
}

// The registration, with the folders that the set-up checked and made.
svc::ServiceConfig service_registration(const fs::path& program_dir, const fs::path& data_dir) {
  svc::ServiceConfig c;
  c.display_name = std::string(kServiceDisplayName);
  c.description = "Lets the owner of this computer reach it with tolvexan, the lock screen included.";
  c.start = svc::StartType::automatic;
  c.program = program_dir / std::string(kWindowProgram);
  c.arguments = {"service", "--log-file", (data_dir / "service.log").string()};
  c.failure.reset_period_secs = 86400;
  c.failure.restart_delays_ms = {2000, 10000, 60000};
  c.failure.on_non_crash_failures = true;
  return c;
}

// Copies the running program into `dir` as both twins (the console twin a
// second link of the same file); a running copy there keeps its file, as the
// new ones are renamed over the old.
Result<void> place_service_program(const fs::path& dir) {
  auto running = running_program();
  if (!running) return Error("the running program's path cannot be read");
  const fs::path window = dir / std::string(kWindowProgram);
  const fs::path console = dir / std::string(kConsoleProgram);
  fs::path window_new = window, console_new = console;
  window_new += ".new";
  console_new += ".new";
  std::error_code ec;
  fs::remove(window_new, ec);
  fs::remove(console_new, ec);
  fs::copy_file(*running, window_new, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error::from_error_code(ec);
  fs::permissions(window_new, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
  if (!ec) fs::create_hard_link(window_new, console_new, ec);
  if (!ec) fs::rename(window_new, window, ec);
  if (!ec) fs::rename(console_new, console, ec);
  if (ec) return Error::from_error_code(ec);
  return {};
}

// Whether a folder's owner and mode are safe for the service's files; the
// reason when not.
std::optional<std::string> unsafe_folder(const struct stat& st, bool made_or_final) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to another user";
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && (made_or_final || (st.st_mode & S_ISVTX) == 0)) return "can be written by other users";
  return std::nullopt;
}

// The hand-off folder's prefix, in the temporary folder; the rest of its
// name is chosen afresh by mkdtemp each time.
constexpr std::string_view kHandoffPrefix = "tolvexan-setup-";

fs::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
}

// The walk behind prepare_service_folder and find_service_folder: with
// `make`, missing folders are made and an open folder of ours is closed;
// without, a missing one ends the walk with nothing found.
Result<std::optional<fs::path>> walk_service_folder(const fs::path& dir, mode_t mode, bool make) {
  // Walked as given, as the system resolves it: a ".." goes up from the
  // folder reached so far, links resolved, so "L/.." is the folder above
  // where L leads, not the folder that holds L. (Normalising the text first
  // would check one folder and hand the system another.)
  const fs::path& target = dir;
  if (!target.is_absolute()) return Error(target.string() + ": the folder's path is not absolute");
  auto refuse = [make](const fs::path& at, const std::string& why) {
    return Error(at.string() + " " + why +
                 (make ? ", so the service's program can't be kept there" : ", so it is left as it is"));
  };
  // Walked a name at a time from the root, links resolved on the way, so
  // that every folder the path passes through is checked, and every link:
  // a link of another user (in a sticky folder, say) could be pointed
  // elsewhere by them later, whoever owns what it leads to now. The folders
  // that exist are checked, the missing ones made.
  std::deque<std::string> names;
  for (const auto& part : target.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  fs::path at = target.root_path();
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return Error::from_errno(errno, at.string());
  if (auto unsafe = unsafe_folder(st, names.empty())) return refuse(at, *unsafe);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    // The folder's own name comes last: what a link above it names is
    // walked before it.
    const bool final = names.empty();
    if (name == "." || name == "..") {
      // `at` holds no link, no "." and no "..": its parent is the real one
      // (and the root's is the root).
      if (name == "..") at = at.parent_path();
      // Ending here, the folder reached is the one kept: checked as such.
      if (final) {
        if (::lstat(at.c_str(), &st) != 0) return Error::from_errno(errno, at.string());
        if (auto unsafe = unsafe_folder(st, true)) return refuse(at, *unsafe);
      }
      continue;
    }
    const fs::path folder = at / name;
    if (::lstat(folder.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && !final) {
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse(folder, "is a link of another user");
        if (++links > 40) return Error::from_errno(ELOOP, folder.string());
        std::string to(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(folder.c_str(), to.data(), to.size());
        if (n < 0) return Error::from_errno(errno, folder.string());
        if (static_cast<std::size_t>(n) == to.size()) return Error::from_errno(ENAMETOOLONG, folder.string());
        to.resize(static_cast<std::size_t>(n));
        const fs::path leads_to(to);
        if (leads_to.is_absolute()) at = leads_to.root_path();
        std::vector<std::string> parts;
        for (const auto& part : leads_to.relative_path()) {
          if (!part.empty()) parts.push_back(part.string());
        }
        names.insert(names.begin(), parts.begin(), parts.end());
        continue;
      }
      // The folder itself must be no link.
      auto unsafe = unsafe_folder(st, final);
      if (unsafe && final && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && *unsafe != "belongs to another user") {
        // Ours, but open to others: closed to them (or, found to be
        // removed, taken as it is: what is in it goes with it).
        if (!make) return std::optional<fs::path>(folder);
        if (::chmod(folder.c_str(), mode) != 0) return Error::from_errno(errno, folder.string());
        if (::lstat(folder.c_str(), &st) != 0) return Error::from_errno(errno, folder.string());
        unsafe = unsafe_folder(st, final);
      }
      if (unsafe) return refuse(folder, *unsafe);
      at = folder;
      continue;
    }
    if (errno != ENOENT) return Error::from_errno(errno, folder.string());
    if (!make) return std::optional<fs::path>();
    if (::mkdir(folder.c_str(), mode) != 0) return Error::from_errno(errno, folder.string());
    // The umask may have taken bits away, or a permissive one left them.
    if (::chmod(folder.c_str(), mode) != 0) return Error::from_errno(errno, folder.string());
    if (::lstat(folder.c_str(), &st) != 0) return Error::from_errno(errno, folder.string());
    if (auto unsafe = unsafe_folder(st, true)) return Error(folder.string() + " " + *unsafe);
    at = folder;
  }
  return std::optional<fs::path>(at);
}

}  // namespace

Result<fs::path> prepare_service_folder(const fs::path& dir, mode_t mode) {
  TVX_TRY(auto reached, walk_service_folder(dir, mode, true));
  return *reached;
}

Result<std::optional<fs::path>> find_service_folder(const fs::path& dir) { return walk_service_folder(dir, 0, false); }

bool service_installed() { return svc::ServiceManager().exists(std::string(kServiceName)); }

bool service_running() {
  svc::ServiceManager manager;
  auto status = query_checked(manager);
  return status.ok() && status->state == svc::kRunning;
}

Result<void> stop_service_and_wait(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  svc::ServiceManager manager;
  const std::string name(kServiceName);
  if (!manager.exists(name)) return {};
  TVX_TRY(auto status, query_checked(manager));
  if (status.state == svc::kStopped) return {};
  // A service that is still starting takes no stop yet (the manager refuses
  // it until the service says it accepts one): the stop is asked again
  // until it is taken, else a service caught starting would run on.
  bool asked = manager.control(name, svc::kControlStop).ok();
  const auto began = std::chrono::steady_clock::now();
  auto progressed = began;
  std::optional<svc::ServiceStatus> seen;
  std::optional<std::chrono::nanoseconds> worked;
  for (;;) {
    TVX_TRY(auto now, query_checked(manager));
    if (now.state == svc::kStopped) return {};
    if (!asked && now.state != svc::kStopPending) asked = manager.control(name, svc::kControlStop).ok();
    const auto at = std::chrono::steady_clock::now();
    if (!seen || now.state != seen->state || now.check_point != seen->check_point) progressed = at;
    seen = now;
    const auto time = svc::process_tree_time(now.pid);
    if (time && worked && *time > *worked) progressed = at;
    worked = time;
    if (at - progressed >= quiet || at - began >= limit) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(at - began).count();
      return Error("the service did not stop: still " + std::string(svc::state_word(now.state)) + " after " +
                   std::to_string(waited) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Result<void> set_service_firewall_rules(bool add, const fs::path& dir) {
  for (std::string_view name : {kWindowProgram, kConsoleProgram}) {
    const std::string program = "program=" + (dir / std::string(name)).string();
    const std::string rule = "name=" + std::string(kServiceRuleName);
    auto removed = os::run_netsh({"advfirewall", "firewall", "delete", "rule", rule, program});
    if (!add) continue;  // a removing delete's exit code is ignored
    (void)removed;
    auto added = os::run_netsh(
        {"advfirewall", "firewall", "add", "rule", rule, program, "dir=in", "action=allow", "enable=yes", "profile=any"});
    if (added.exit_code != 0) return Error("netsh: " + tool_output(added));
  }
  return {};
}

Result<std::filesystem::path> write_settings_handoff(const proto::remote::Saved& saved) {
  // The temporary folder is shared: a folder of a name known beforehand
  // could be made first by anyone, so each hand-off gets one of its own.
  std::string made = (temp_folder() / (std::string(kHandoffPrefix) + "XXXXXX")).string();
  if (::mkdtemp(made.data()) == nullptr) return Error::from_errno(errno, made);
  const fs::path folder = made;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    ::rmdir(folder.c_str());
    return Error::from_errno(err, folder.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return Error(folder.string() + " is not a private folder of this user");
  }
  const fs::path path = folder / (std::string(kHandoffPrefix) + std::to_string(::getpid()) + ".json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::rmdir(folder.c_str());
    return Error::from_errno(err, path.string());
  }
  Result<void> written = base::write_all(fd, saved.to_json());
  if (written.ok() && ::fsync(fd) != 0) written = Error::from_errno(errno);
  if (::close(fd) != 0 && written.ok()) written = Error::from_errno(errno);
  if (!written.ok()) {
    remove_settings_handoff(path);
    return std::move(written).error().context(path.string());
  }
  return path;
}

void remove_settings_handoff(const fs::path& path) {
  ::unlink(path.c_str());
  const fs::path folder = path.parent_path();
  if (folder.filename().string().starts_with(kHandoffPrefix)) ::rmdir(folder.c_str());
}

Result<std::string> take_settings_handoff(const fs::path& path) {
  struct stat folder_st {};
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (::lstat(folder.c_str(), &folder_st) != 0) return Error::from_errno(errno, path.string());
  if (!S_ISDIR(folder_st.st_mode) || (folder_st.st_mode & 0022) != 0) {
    return Error(path.string() + ": its folder is open to others' writes");
  }
  // Not waiting on a FIFO in its place: it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Error::from_errno(errno, path.string());
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != folder_st.st_uid || (st.st_mode & 0077) != 0 ||
      static_cast<std::uint64_t>(st.st_size) > base::kSmallFileLimit) {
    ::close(fd);
    return Error(path.string() + ": not a settings hand-off file of the folder's owner");
  }
  auto text = base::read_all(fd);
  ::close(fd);
  if (!text.ok()) return std::move(text).error().context(path.string());
  // A hand-off file goes once read; a settings file named by hand stays.
  const std::string file = path.filename().string();
  if (folder.filename().string().starts_with(kHandoffPrefix) && file.starts_with(kHandoffPrefix)) {
    ::unlink(path.c_str());
  }
  return text;
}

Result<void> system_install(const fs::path& settings) {
  // 1. The settings, read only from a file that its owner alone can change.
  TVX_TRY(auto text, take_settings_handoff(settings));
  TVX_TRY(auto saved, proto::remote::Saved::from_json(text));
  if (saved.token.empty()) return Error("the settings carry no device token");
  // A service that can't be started is not set up at all.
  TVX_CHECK(svc::ServiceManager().ping());
  // 2.-4. Stopped, and the settings folder for SYSTEM and Administrators only.
  TVX_CHECK(stop_service_and_wait());
  std::error_code ec;
  TVX_TRY(const fs::path data, prepare_service_folder(program_data_dir()));
  auto acl = os::run_icacls({data.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"});
  if (acl.exit_code != 0) return Error("icacls: " + tool_output(acl));
  // 5. remote.json by way of remote.new.
  const fs::path target = data / "remote.json";
  fs::path fresh = target;
  fresh.replace_extension("new");
  {
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno(errno);
    const std::string pretty = saved.to_json_pretty();
    const bool written = ::write(fd, pretty.data(), pretty.size()) == static_cast<ssize_t>(pretty.size());
    const int err = errno;
    ::close(fd);
    if (!written) return Error::from_errno(err);
  }
  fs::rename(fresh, target, ec);
  if (ec) return Error::from_error_code(ec);
  // 6.-8. The program and its rules.
  TVX_TRY(const fs::path dir, prepare_service_folder(program_files_dir()));
  TVX_CHECK(place_service_program(dir));
  TVX_CHECK(set_service_firewall_rules(true, dir));
  // 9.-11. The registration, and the start.
  svc::ServiceManager manager;
  const std::string name(kServiceName);
  if (manager.exists(name)) {
    TVX_CHECK(manager.change(name, service_registration(dir, data)));
  } else {
    TVX_CHECK(manager.create(name, service_registration(dir, data)));
  }
  TVX_CHECK(manager.start(name));
  TVX_INFO(kSetupTarget, "system service set up dir={}", dir.string());
  return {};
}

Result<void> system_uninstall() {
  // The folders are found first, walked as the set-up walked them: what is
  // removed is the folder the system reaches, and a path through a link of
  // another user, who could point it anywhere, is refused before anything
  // changes.
  TVX_TRY(const auto data, find_service_folder(program_data_dir()));
  TVX_TRY(const auto dir, find_service_folder(program_files_dir()));
  TVX_CHECK(stop_service_and_wait());
  if (dir) {
    if (auto removed = host::remove_virtual_monitor(*dir / "virtual-display"); !removed.ok()) {
      TVX_WARN(kSetupTarget, "virtual monitor: can't remove it: {}", removed.error().to_string());
    }
  }
  svc::ServiceManager manager;
  if (manager.exists(std::string(kServiceName))) TVX_CHECK(manager.remove(std::string(kServiceName)));
  // The rules go by their name and program, whether or not the folder is
  // still there.
  (void)set_service_firewall_rules(false, dir ? *dir : program_files_dir());
  std::error_code ec;
  if (data) fs::remove_all(*data, ec);
  // A program file in use is no obstacle here: its process keeps the file
  // until it ends, and the folder goes at once.
  if (dir) fs::remove_all(*dir, ec);
  if (ec) return Error::from_error_code(ec);
  TVX_INFO(kSetupTarget, "system service removed");
  return {};
}

Result<bool> request_system_install(const proto::remote::Saved& saved) {
  auto running = running_program();
  if (!running) return Error("the running program's path cannot be read");
  const fs::path program = gui_exe_path(*running);
  // Without a manager to start it the service could be registered but never
  // run: nothing is asked, and nothing changes.
  TVX_CHECK(svc::ServiceManager().ping());
  TVX_TRY(auto handoff, write_settings_handoff(saved));
  auto ran = run_elevated(program, "system-install", handoff);
  remove_settings_handoff(handoff);
  if (!ran.ok()) {
    if (!ran.error().is("cancelled")) return std::move(ran).error();
    TVX_INFO(kSetupTarget, "remote access stays without the service ({})", ran.error().to_string());
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!service_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return service_installed();
}

Result<bool> request_system_uninstall() {
  if (!service_installed()) return true;
  auto running = running_program();
  if (!running) return Error("the running program's path cannot be read");
  auto ran = run_elevated(gui_exe_path(*running), "system-uninstall", program_data_dir());
  if (!ran.ok()) {
    if (!ran.error().is("cancelled")) return std::move(ran).error();
    TVX_INFO(kSetupTarget, "the service stays ({})", ran.error().to_string());
    return false;
  }
  return !service_installed();
}

}  // namespace tolvexan::desktop::system
