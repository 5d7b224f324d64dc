/*
 * Moves remote access into the system service and out of it, and keeps the service's copy of the
 * settings current. After a successful handover a fingerprint of the settings is stored; a later
 * refresh compares it with the present settings and asks for administrator rights only when they
 * differ. Turning the service on or off also restarts the copy started at login, which has to find
 * out anew who runs remote access. The last function is separate and picks permission names out of
 * a log.
 */
#include "desktop/remote/remote_service.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/service_setup.hpp"
#include "host/virtual_monitor.hpp"

namespace tolvexan::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceSettingsTarget = "tolvexan::remote";

// Where the fingerprint of the settings last handed over lives; none when
// the settings folder cannot be found.
std::optional<fs::path> fingerprint_file() {
  auto folder = config_dir();
  if (!folder.ok()) return std::nullopt;
  return service_settings_path(*folder);
}

// Written in place; a failure only means the next refresh asks again.
void store_fingerprint(const proto::remote::Saved& saved) {
  auto path = fingerprint_file();
  // The folder may not exist yet, so it is made before the write.
  if (!path || !make_settings_folder(path->parent_path()).ok()) return;
  (void)base::write_file_atomically(*path, service_settings_fingerprint(saved));
}

// With the file gone, the next refresh finds no match and hands the settings over again if a
// service is still installed.
void forget_fingerprint() {
  auto path = fingerprint_file();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

std::string trimmed_file_text(const fs::path& path) {
  auto read = read_settings_file(path);
  // A missing or unreadable file reads as empty text, which never equals a fingerprint of 64 hex
  // digits.
  if (!read.ok() || !*read) return {};
  std::string text = std::move(**read);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

std::string service_settings_fingerprint(const proto::remote::Saved& saved) {
  // These are the values whose change has to reach the service. A new field that the service
  // depends on must be added here, or refresh_service_settings will not notice it changing. The
  // name and owner are left out, so changing them alone asks for nothing.
  std::string text = saved.server + "\n" + saved.device + "\n" + saved.token + "\n" + saved.pin_key;
  if (saved.no_virtual_monitor) text += "\nno-virtual-monitor";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<void> restart_remote_task() {
  TVX_TRY(auto item, login_item_paths());
  // Taken before the task is run, so that the old copy can be told from the new one. If it was
  // 410, the loop waits while 410 is still reported and ends at 522.
  const auto before = running_remote_pid();
  if (!login_task_exists(item.task_name)) return {};
  TVX_CHECK(run_login_task(item.task_name));
  // Running out of time is not an error: after five seconds the function returns success, whether
  // or not a new copy was seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = running_remote_pid();
    if (now && now != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

Result<bool> remote_service_on() {
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) return Error("remote access is off");
  TVX_TRY(auto installed, system::request_system_install(*loaded));
  // False means that the rights were declined; no fingerprint is stored then, and the login copy
  // is left running as it was.
  if (!installed) return false;
  store_fingerprint(*loaded);
  // The copy started at login now finds the service and steps aside for it.
  TVX_CHECK(restart_remote_task());
  return true;
}

Result<bool> remote_service_off() {
  // Dropped before the request, so even a declined or failed removal leaves no fingerprint that
  // would pass for a current handover.
  forget_fingerprint();
  // Read before the removal, since afterwards the message below couldn't tell a removed service
  // from one that was never there.
  const bool had_service = system::service_installed();
  TVX_TRY(auto gone, system::request_system_uninstall());
  if (!gone) return false;
  // Remote access is this login's again: the copy started at login runs it
  // anew, and one that ends as it starts is this step's failure, told with
  // what is left running.
  TVX_TRY(auto item, login_item_paths());
  // Without a login task there is nothing to start, and the removal alone is the success.
  if (!login_task_exists(item.task_name)) return true;
  auto started = start_login_task(item);
  if (!started.ok()) {
    return std::move(started).error().context(
        std::string(had_service ? "The service is removed, but remote access" : "There is no service, and remote access") +
        " started at login did not start again: nothing runs remote access on this computer now.");
  }
  return true;
}

// Returns nothing on purpose of its caller's flow: a failure is logged and a refusal printed, and
// the uninstall goes on to the login task.
void remove_service_for_uninstall() {
  forget_fingerprint();
  auto gone = system::request_system_uninstall();
  if (!gone.ok()) {
    TVX_WARN(kServiceSettingsTarget, "the service: {}", gone.error().to_string());
    return;
  }
  if (!*gone) {
    print_out(
        "The service stays (administrator rights weren't given); it stops by itself once the computer is off the "
        "account.\n");
  }
}

Result<bool> set_virtual_monitor_mode(bool automatic) {
  if (automatic && !host::windows_build_number()) return Error("the virtual monitor needs Windows 11");
  TVX_TRY(auto loaded, load_remote_settings());
  if (!loaded) return Error("remote access is off; turn it on with `tolvexan remote enable`");
  proto::remote::Saved saved = std::move(*loaded);
  // The saved flag is the opposite of the argument: automatic mode is no_virtual_monitor == false.
  // A mode that is already set returns true without asking for rights.
  if (saved.no_virtual_monitor == !automatic) return true;
  saved.no_virtual_monitor = !automatic;
  // The service is asked before the file is saved, so declined rights leave the settings as they
  // were.
  if (system::service_installed()) {
    TVX_TRY(auto handed, system::request_system_install(saved));
    if (!handed) return false;
    store_fingerprint(saved);
  }
  TVX_CHECK(save_remote_settings(saved));
  return true;
}

// Meant to be called freely: it returns early when there is no service, no saved settings or no
// change, and its failures never reach the caller.
void refresh_service_settings() {
  // A process with a settings folder of its own leaves the service alone; an empty value counts as
  // unset.
  if (const char* own = std::getenv("TOLVEXAN_CONFIG_DIR"); own != nullptr && *own != '\0') return;
  if (const char* no = std::getenv("TOLVEXAN_NO_SERVICE"); no != nullptr && std::string_view(no) == "1") return;
  if (!system::service_installed()) return;
  auto loaded = load_remote_settings();
  if (!loaded.ok() || !*loaded) return;
  auto path = fingerprint_file();
  if (!path) return;
  const std::string fingerprint = service_settings_fingerprint(**loaded);
  if (trimmed_file_text(*path) == fingerprint) return;
  auto handed = system::request_system_install(**loaded);
  if (!handed.ok()) {
    TVX_WARN(kServiceSettingsTarget, "the service: {}", handed.error().to_string());
    return;
  }
  // Only an accepted handover stores the fingerprint. After a refusal the old one stays, so the
  // next call asks again.
  if (*handed) {
    if (make_settings_folder(path->parent_path()).ok()) (void)base::write_file_atomically(*path, fingerprint);
    print_out(
        "Remote access runs as a service now: the lock screen and the sign-in screen can be reached too.\n");
  } else {
    print_out(
        "Remote access runs from this login only (the lock screen can't be reached): administrator rights weren't "
        "given.\n");
  }
}

// Returns the names from the first line that holds the marker, whatever stands before it: "x
// missing permission: A, B" gives "A" and "B". Later lines are not looked at, and a log without
// the marker gives an empty optional.
std::optional<std::vector<std::string>> missing_permission_in_log(std::string_view log) {
  constexpr std::string_view kMarker = "missing permission: ";
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    // A last line without a line end is still searched; the log is then set to empty, which ends
    // the loop.
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // Drops the rest of a CRLF line end, which would otherwise stick to the last name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kMarker.size());
    std::vector<std::string> names;
    while (true) {
      const std::size_t comma = rest.find(", ");
      // Without another comma the count is npos, so substr takes all that remains as the last
      // name.
      names.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 2);
    }
    return names;
  }
  return std::nullopt;
}

}  // namespace tolvexan::desktop
