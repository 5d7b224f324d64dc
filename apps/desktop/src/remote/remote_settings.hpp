// The remote-access files of the settings folder: remote.json (what makes
// this computer reachable: server, device, token, PIN key, name, owner),
// remote.pid (the running remote access) and service-settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

Result<std::filesystem::path> remote_settings_path();
Result<std::filesystem::path> remote_pid_path();
std::filesystem::path service_settings_path(const std::filesystem::path& settings_folder);

// Nothing when remote.json does not exist (remote access is off);
// "{path}: {error}" when it cannot be read or parsed; the keychain text when
// it holds no token.
Result<std::optional<proto::remote::Saved>> load_remote_settings();

// Replaces remote.json atomically, readable by its owner only, in a folder
// made owner-only where it is created; indented by two spaces.
Result<void> save_remote_settings(const proto::remote::Saved& saved);

// Writes `name` into remote.json, keeping every other field as read (no
// token check). Without remote.json nothing is done; an unchanged name
// writes nothing. Errors are the system's or the reader's text alone.
Result<void> store_computer_name(std::string_view name);

// Deletes remote.json; a missing file is success.
Result<void> remove_remote_settings();

// The running copy whose id a pid file held before this process wrote its
// own: its id, and its start (base::process_start_ticks) to tell it from a
// process that gets the id after it ends.
struct ReplacedCopy {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// Removes a pid file when dropped, but only while it still holds this
// process's id (a newer run may have taken it over). When this process took
// the file over from a copy that still runs, the file names that copy again
// instead.
class PidFileGuard {
 public:
  explicit PidFileGuard(std::filesystem::path path, std::optional<ReplacedCopy> replaced = std::nullopt)
      : path_(std::move(path)), replaced_(replaced) {}
  PidFileGuard(PidFileGuard&& other) noexcept : path_(std::move(other.path_)), replaced_(other.replaced_) {
    other.path_.clear();
  }
  PidFileGuard& operator=(PidFileGuard&&) = delete;
  PidFileGuard(const PidFileGuard&) = delete;
  ~PidFileGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ReplacedCopy> replaced_;
};

// Writes this process's id (decimal digits, no line end) to remote.pid,
// atomically, noting the running copy that it named before, if any.
// Nothing when the folder or the write fails: remote access runs on without
// a pid file.
std::optional<PidFileGuard> write_remote_pid();

inline constexpr std::string_view kRemoteTokenInKeychain =
    "this computer's remote-access token is in the keychain of the installed app; use /Applications/tolvexan.app "
    "(a development build would make the keychain ask)";

}  // namespace tolvexan::desktop
