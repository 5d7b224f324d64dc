// `remote status`: whether remote access is on and for whom, whether it
// starts at login, whether the service holds it, and what happens about a
// virtual monitor. It only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/settings.hpp"
#include "proto/status.hpp"

namespace tolvexan::desktop {

struct StatusMonitorState {
  enum class Kind { Missing, Off, On, Broken } kind = Kind::Missing;
  std::uint32_t problem = 0;  // with Broken
};

struct StatusLoginItem {
  std::string task_name;
  std::filesystem::path log_file;
};

// Where the report reads from.
struct StatusSources {
  std::function<Result<std::optional<proto::remote::Saved>>()> load_remote_settings;
  std::function<Result<StatusLoginItem>()> login_item_paths;
  std::function<bool(const StatusLoginItem&)> login_task_exists;
  std::function<bool(const StatusLoginItem&)> login_task_enabled;
  std::function<std::optional<std::uint32_t>()> running_remote_pid;
  std::function<bool()> service_installed;
  std::function<bool()> service_running;
  // The service's status, waited for at most 500 ms.
  std::function<std::optional<proto::Status>()> query_service_status;
  std::function<std::filesystem::path()> program_data_dir;
  std::function<std::optional<std::uint32_t>()> windows_build_number;
  std::function<StatusMonitorState()> virtual_monitor_state;
  std::function<void(std::string_view)> print;

  // This program's: remote.json and remote.pid of the settings folder, the
  // login task, the service and its status pipe, the virtual display device.
  static StatusSources program();
};

Result<void> remote_status_report(const StatusSources& sources);

}  // namespace tolvexan::desktop
