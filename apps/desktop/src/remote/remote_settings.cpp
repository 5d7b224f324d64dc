/*
 * Reads, rewrites and deletes remote.json, and claims remote.pid for this process while it runs.
 * Both files are written atomically, so a reader finds the old content or the new, not a part of
 * it. write_remote_pid and PidFileGuard work as a pair: the first notes the running copy that the
 * file named, the second gives the file back to that copy or deletes it.
 */
#include "desktop/remote/remote_settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/install/login_item.hpp"

namespace tolvexan::desktop {

Result<std::filesystem::path> remote_settings_path() {
  TVX_TRY(auto folder, config_dir());
  return folder / "remote.json";
}

Result<std::filesystem::path> remote_pid_path() {
  TVX_TRY(auto folder, config_dir());
  return folder / "remote.pid";
}

std::filesystem::path service_settings_path(const std::filesystem::path& settings_folder) {
  return settings_folder / "service-settings";
}

Result<std::optional<proto::remote::Saved>> load_remote_settings() {
  using Answer = std::optional<proto::remote::Saved>;
  TVX_TRY(auto path, remote_settings_path());
  auto read = read_settings_file(path);
  if (!read.ok()) return Error(path.string() + ": " + read.error().to_string());
  if (!*read) return Answer();
  auto saved = proto::remote::Saved::from_json(**read);
  if (!saved.ok()) return Error(path.string() + ": " + saved.error().to_string());
  if (saved->token.empty()) return Error(std::string(kRemoteTokenInKeychain));
  return Answer(std::move(*saved));
}

Result<void> save_remote_settings(const proto::remote::Saved& saved) {
  TVX_TRY(auto path, remote_settings_path());
  // The first save may come before the folder exists, and the write below needs it.
  TVX_CHECK(make_settings_folder(path.parent_path()).context(path.parent_path().string()));
  return base::write_file_atomically(path, saved.to_json_pretty(), base::FileAccess::owner_only);
}

Result<void> store_computer_name(std::string_view name) {
  TVX_TRY(auto path, remote_settings_path());
  TVX_TRY(auto bytes, read_settings_file(path));
  if (!bytes) return {};
  TVX_TRY(auto saved, proto::remote::Saved::from_json(*bytes));
  if (saved.name == name) return {};
  saved.name = std::string(name);
  return save_remote_settings(saved);
}

Result<void> remove_remote_settings() {
  TVX_TRY(auto path, remote_settings_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  return {};
}

PidFileGuard::~PidFileGuard() {
  // A guard that was moved from has an empty path and must leave the file to the guard that took
  // it over.
  if (path_.empty()) return;
  auto read = read_settings_file(path_);
  if (!read.ok() || !*read) return;
  if (!base::utf8::is_valid(**read)) return;
  if (base::utf8::trim(**read) != std::to_string(::getpid())) return;
  // The copy this process took the file from is still the one it was (a
  // process with its id and another start is not): the file is its again.
  if (replaced_ && base::process_start_ticks(replaced_->pid) == replaced_->start_ticks &&
      base::write_file_atomically(path_, std::to_string(replaced_->pid)).ok()) {
    return;
  }
  (void)::unlink(path_.c_str());
}

std::optional<PidFileGuard> write_remote_pid() {
  auto path = remote_pid_path();
  if (!path.ok()) return std::nullopt;
  // The settings folder, where it is made here first: its user's alone.
  if (!make_settings_folder(path->parent_path()).ok()) return std::nullopt;
  std::optional<ReplacedCopy> replaced;
  // Its own id is left out: noted as replaced, it would make the guard write the file again
  // instead of deleting it.
  if (auto running = running_remote_pid(); running && *running != static_cast<std::uint32_t>(::getpid())) {
    const auto ticks = base::process_start_ticks(*running);
    // The file is asked again after the start was read, so that a copy which ended in between is
    // not noted with the start of another process.
    if (ticks && running_remote_pid() == running) replaced = ReplacedCopy{*running, *ticks};
  }
  // Comes after the look at the old id, which this write replaces.
  if (!base::write_file_atomically(*path, std::to_string(::getpid())).ok()) return std::nullopt;
  return std::optional<PidFileGuard>(std::in_place, std::move(*path), replaced);
}

}  // namespace tolvexan::desktop
