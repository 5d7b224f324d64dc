// The emulated service control manager. Its database lives under the system
// root:
//   services/<name>/config   the registration: "key=value" lines
//   services/<name>/status   the last status the service reported
//   services/manager.sock    the manager process's socket (tools/service_manager)
// The manager starts a service's program with posix_spawn and its argv, with
// TOLVEXAN_SERVICE_CONTROL set to its socket: that variable is how the
// dispatcher knows it was started as a service. The dispatcher connects back,
// reports status and receives the controls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os::services {

// Service states, controls and codes with the values the service API gives them.
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kCantConnectDispatcher = 1063;

inline constexpr std::string_view kControlVariable = "TOLVEXAN_SERVICE_CONTROL";

struct ServiceStatus {
  std::uint32_t service_type = kOwnProcess;
  std::uint32_t state = kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t pid = 0;  // the service's process while it runs
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

enum class StartType { automatic, demand, disabled };

struct FailureActions {
  std::uint32_t reset_period_secs = 0;
  std::vector<std::uint32_t> restart_delays_ms;  // one per failure; the last repeats
  bool on_non_crash_failures = false;            // a stop with a non-zero exit code is a failure
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

struct ServiceConfig {
  std::string display_name;
  std::string description;
  StartType start = StartType::demand;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  FailureActions failure;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The database and the requests to the manager process.
class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path root);
  ServiceManager();  // under system_root()

  bool exists(const std::string& name) const;
  Result<void> create(const std::string& name, const ServiceConfig& config);
  Result<void> change(const std::string& name, const ServiceConfig& config);
  Result<ServiceConfig> config(const std::string& name) const;
  // Deleting a running service takes it out of the database at once; its
  // process runs on until it stops.
  Result<void> remove(const std::string& name);
  Result<ServiceStatus> query(const std::string& name) const;

  // Asks the manager process to start the service (fails when it is not
  // running) or to pass it a control; a control answers the handler's code.
  Result<void> start(const std::string& name);
  Result<std::uint32_t> control(const std::string& name, std::uint32_t control, std::uint32_t event_type = 0);
  // Whether the manager process answers at all ("the service manager is not
  // running" when nothing listens on its socket).
  Result<void> ping();

  std::filesystem::path socket_path() const;
  std::filesystem::path folder() const { return folder_; }

 private:
  Result<std::string> request(const std::string& line);
  std::filesystem::path folder_;
};

// "stopped", "starting", "stopping", "running", "continuing", "pausing",
// "paused", or "in an unknown state".
const char* state_word(std::uint32_t state);

// The processor time, user and system, that process `pid` and its children
// have taken; nothing once it is gone. Whoever waits for a service to end
// tells one that is still working at it (a slow exit on a busy machine) from
// one that hangs.
std::optional<std::chrono::nanoseconds> process_tree_time(std::uint32_t pid);

// The file forms, shared with the manager process.
std::string config_text(const ServiceConfig& config);
Result<ServiceConfig> parse_config(std::string_view text);
std::string status_text(const ServiceStatus& status);
Result<ServiceStatus> parse_status(std::string_view text);

// What the service process's main function gets: the control handler's
// registration and the status reports. A report returns once the manager
// has recorded it (a query after it finds the new status), except when made
// from the control handler.
class ServiceControl {
 public:
  using Handler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;
  virtual ~ServiceControl() = default;
  virtual Result<void> register_handler(const std::string& name, Handler handler) = 0;
  virtual Result<void> set_status(const ServiceStatus& status) = 0;
};

// Connects the process to the manager that started it (an error with code
// 1063 when it was not started by one), runs `service_main` on a thread of
// its own and dispatches controls to the registered handler on this thread.
// Returns once the service has reported STOPPED and its main has returned,
// or the manager has gone.
Result<void> run_service_dispatcher(const std::string& name, std::function<void(ServiceControl&)> service_main);

}  // namespace tolvexan::os::services

namespace tolvexan::os::services {

// The manager process's body: listens on socket_path(), starts the services
// registered to start automatically, and serves requests until one asks it
// to quit (it stops the running services first). Each event it acts on is
// also appended to services/<name>/events ("started PID", "exited CODE",
// "status STATE WIN32 SPECIFIC", "restart in MS"), for tests and people.
Result<void> run_service_manager(const std::filesystem::path& root);

// Asks the manager under `root` to stop its services and end.
Result<void> quit_service_manager(const std::filesystem::path& root);

}  // namespace tolvexan::os::services
