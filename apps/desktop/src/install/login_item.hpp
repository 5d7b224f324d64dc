// Remote access started at login: the login task's names and files, its
// definition, the operations on it (through the Task Scheduler of os/), the
// running remote access named by remote.pid, and starting the task with the
// wait for its "Online:" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::desktop {

inline constexpr std::string_view kLoginTaskName = "tolvexan remote access";
// The banner's own words when no X display is there.
inline constexpr std::string_view kNoWindowSystem = "no window system (is DISPLAY set?)";

struct LoginItem {
  std::string task_name;
  std::filesystem::path log_path;
  std::filesystem::path xml_path;
  bool log_folder_is_ours = false;  // the program's data folder, not one the user named
};
Result<LoginItem> login_item_paths();

std::string xml_escape(std::string_view text);
std::string quote_windows_arg(std::string_view text);
std::string strip_verbatim_prefix(std::string_view path);

// The definition's text (before its UTF-16LE encoding); every input is
// escaped already.
std::string login_task_definition(std::string_view user, std::string_view command, std::string_view arguments);
// ARGUMENTS: "remote run --log-file LOG", the settings folder when it was
// given, then `extra`; each quoted, joined by blanks, escaped for XML.
std::string login_task_arguments(const std::filesystem::path& log_path, const std::vector<std::string>& extra);

// Whether `query` (the task's XML as the scheduler answers it, UTF-16LE or
// UTF-8) says the task is enabled.
bool task_xml_says_enabled(std::string_view query);

// remote.pid's process when it is a running copy of this program.
std::optional<std::uint32_t> running_remote_pid();

bool login_task_exists(const std::string& task);
bool login_task_enabled(const std::string& task);
// Ends the task's instance and then any remote access named by remote.pid.
void end_login_task(const std::string& task);
Result<void> run_login_task(const std::string& task);
Result<void> delete_login_task(const LoginItem& item);

struct LoginTaskStart {
  bool online = false;             // "Online:" came within the wait
  std::filesystem::path log_path;  // where to look when it did not
};
inline constexpr std::chrono::milliseconds kLoginTaskStartWait = std::chrono::seconds(15);
// Starts the login task's remote access anew (ending a running copy first,
// whose environment, its login session's, the new copy gets) and reads what its log adds for up to `wait`: "Online:" ends the wait
// early; a copy that ends within it without coming online is an error that
// carries the last error its log reports (and, when that is the missing X
// display of the banner, the way to run without it). Every command that
// starts remote access at login again goes through here.
Result<LoginTaskStart> start_login_task(const LoginItem& item, std::chrono::milliseconds wait = kLoginTaskStartWait);
// Registers the task and starts it as `start_login_task` does, in this
// process's environment.
Result<LoginTaskStart> install_login_task(const std::vector<std::string>& extra_args,
                                          std::chrono::milliseconds wait = kLoginTaskStartWait);

// The last "Error: " line of a log, without its "Error: ".
std::string last_error_in_log(std::string_view log);

// `remote start-at-login on|off`: the state read back.
Result<bool> set_start_at_login(bool on);
// Ends remote access started at login and deletes the task; whether one existed.
Result<bool> remove_login_task();

}  // namespace tolvexan::desktop
