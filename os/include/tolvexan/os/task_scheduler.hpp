// The emulated Task Scheduler of the current user: tasks registered from a
// task definition (UTF-16LE XML), run, ended, queried, enabled or disabled
// and deleted. A task's logon trigger is carried out by an XDG autostart
// entry that the emulation writes with the task and removes with it, so the
// task really starts when the user logs in to a desktop. State lives under
// the system root (TOLVEXAN_SYSTEM_ROOT; a temporary folder in tests):
//   users/<uid>/tasks/<name>/definition.xml   the definition as registered
//   users/<uid>/tasks/<name>/disabled         present while it is disabled
//   users/<uid>/tasks/<name>/pid              the running instance: its id and its start
//   users/<uid>/tasks/<name>/pid.later        a deferred start taking over pid
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

class TaskScheduler {
 public:
  TaskScheduler();

  // Registers the task, replacing one of that name (schtasks /create /f).
  Result<void> create(const std::string& name, std::string_view definition);
  // Starts an instance unless one runs (IgnoreNew); a task that does not
  // exist, or whose definition has no action, is an error. The instance
  // gets `environment` ("NAME=value" entries) where one is given, as a task
  // that runs in its user's login session gets that session's; this
  // process's own otherwise.
  Result<void> run(const std::string& name, const std::vector<std::string>& environment = {});
  // Runs the task `delay` from now, from a detached process of its own, so
  // that the caller (most often the running instance itself) can end
  // meanwhile: the deferred `schtasks /run`. A start that finds an instance
  // still running waits up to `instance_wait` for it to end and is dropped
  // after that (IgnoreNew). A task that does not exist is an error at once.
  Result<void> run_later(const std::string& name, std::chrono::milliseconds delay,
                         std::chrono::milliseconds instance_wait = std::chrono::seconds(10));
  // Ends the running instance, if any: only the process recorded, never
  // one that got its id after it ended.
  Result<void> end(const std::string& name);
  bool exists(const std::string& name) const;
  // Whether an instance of the task runs now (the query's "Running").
  bool running(const std::string& name) const;
  // The definition as registered (UTF-16LE with its byte-order mark), with
  // <Enabled>false</Enabled> in its Settings while the task is disabled.
  Result<std::string> query_xml(const std::string& name) const;
  Result<void> set_enabled(const std::string& name, bool enabled);
  Result<void> remove(const std::string& name);

  // The autostart entry that stands for the task's logon trigger.
  std::optional<std::filesystem::path> autostart_path(const std::string& name) const;

 private:
  Result<std::filesystem::path> folder_of(const std::string& name) const;
  std::filesystem::path root_;
};

// Splits a command line by the Windows rules (the inverse of the quoting
// that the task's Arguments carry).
std::vector<std::string> split_windows_command_line(std::string_view line);

// The UTF-16LE bytes (an optional byte-order mark first) as UTF-8.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

}  // namespace tolvexan::os
