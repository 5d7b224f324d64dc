/*
 * Runs the program as a system service that keeps a host process going in the console session. The
 * service manager enters through the dispatcher; the control handler only queues events, and the
 * loop in service_main takes them and drives the supervisor. The supervisor reaches the operating
 * system through ConsoleHostSystem, which starts a host and wraps its process. On the way out the
 * host is ended before the service reports itself stopped. From the other side, a host uses
 * watch_service_parent to end when its service goes.
 */
#include "desktop/system/service.hpp"

#include <pthread.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/build_info.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/system/computer_folders.hpp"
#include "desktop/system/supervisor.hpp"
#include "host/virtual_monitor.hpp"
#include "tolvexan/os/services.hpp"
#include "tolvexan/os/sessions.hpp"

namespace tolvexan::desktop::system {

namespace fs = std::filesystem;
namespace svc = os::services;

namespace {

constexpr const char* kServiceLog = "tolvexan::system::service";
constexpr const char* kHostSideLog = "tolvexan::system::imp";
constexpr const char* kHostDesktop = "winsta0\\default";

// The 10000 ms wait hint goes into each report, whatever the state; the exit codes keep their
// defaults unless the caller sets them.
svc::ServiceStatus service_report(std::uint32_t state, std::uint32_t accepted = 0) {
  svc::ServiceStatus s;
  s.service_type = svc::kOwnProcess;
  s.state = state;
  s.controls_accepted = accepted;
  s.check_point = 0;
  s.wait_hint = 10000;
  return s;
}

class ConsoleHost final : public SupervisedHost {
 public:
  explicit ConsoleHost(os::ChildProcess child) : child_(std::move(child)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
  std::optional<int> exit_code() override { return child_.try_exit_code(); }
  // Killed with exit code 1, then waited for at most 5 s. The result is dropped, so a host that
  // outlasts the wait doesn't hold up the caller.
  void end() override {
    child_.terminate(1);
    (void)child_.wait_for(std::chrono::milliseconds(5000));
  }

 private:
  os::ChildProcess child_;
};

class ConsoleHostSystem final : public HostSystem {
 public:
  std::uint32_t console_session() override { return os::active_console_session(); }

  Result<std::unique_ptr<SupervisedHost>> start_host(std::uint32_t session) override {
    host::turn_virtual_monitor_off();
    auto running = running_program();
    if (!running) return Error("the running program's path cannot be read");
    const fs::path folder = running->parent_path();
    if (folder.empty()) return Error("no folder");
    std::vector<std::string> argv{(folder / std::string(kWindowProgram)).string()};
    for (auto& a : host_arguments()) argv.push_back(std::move(a));

    // Winlogon's token in the session is preferred. With no winlogon there, or no token from it,
    // the service's own token for that session is used; only when that fails too does the start
    // fail.
    std::optional<os::SessionToken> token;
    if (auto winlogon = os::find_winlogon(session)) {
      auto t = os::winlogon_token(*winlogon);
      if (t.ok()) {
        token = *t;
      } else {
        TVX_WARN(kServiceLog, "winlogon's token: {}; using the service's session={} pid={}", t.error().to_string(),
                 session, winlogon->pid);
      }
    }
    if (!token) {
      TVX_TRY(auto own, os::service_token_in_session(session));
      token = own;
    }
    TVX_TRY(auto child, os::start_process_in_session(*token, argv, folder, kHostDesktop));
    return std::unique_ptr<SupervisedHost>(std::make_unique<ConsoleHost>(std::move(child)));
  }
};

void service_main(svc::ServiceControl& control) {
  // The handler keeps its own copy of the sender and the local one is dropped, so the handler's is
  // the only one left in use.
  auto [events_tx, events_rx] = base::unbounded_channel<ServiceEvent>();
  auto registered = control.register_handler(std::string(kServiceName),
                                             [tx = events_tx](std::uint32_t code, std::uint32_t) mutable {
                                               return service_control_handler(tx, code);
                                             });
  { auto dropped = std::move(events_tx); }
  if (!registered.ok()) {
    TVX_ERROR(kServiceLog, "service: {}", registered.error().to_string());
    return;
  }
  // Session changes must be accepted here, or the manager would not send them to the handler.
  if (auto r = control.set_status(service_report(
          svc::kRunning, svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange));
      !r.ok()) {
    TVX_ERROR(kServiceLog, "service: {}", r.error().to_string());
    return;
  }
  TVX_INFO(kServiceLog, "service started build={}", version_text());
  std::optional<std::thread> monitor;
  // Shared with the thread, so the stop path can tell without blocking whether join would have to
  // wait.
  auto monitor_done = std::make_shared<std::atomic<bool>>(false);
  try {
    monitor.emplace([monitor_done] {
      pthread_setname_np(pthread_self(), "virtual-monitor");
      // An exception leaving a thread's function would terminate the whole service, so a failed
      // monitor set-up ends here and the hosts run without it.
      try {
        prepare_virtual_monitor();
      } catch (...) {
      }
      monitor_done->store(true);
    });
  } catch (const std::exception& e) {
    TVX_WARN(kServiceLog, "virtual monitor: can't set it up: {}", e.what());
  }

  ConsoleHostSystem system;
  Supervisor supervisor(system, SupervisorClock::now());
  // The supervisor gets a pass at least about once a second. SessionChanged has no branch of its
  // own: it only cuts the wait short, so the next pass comes at once.
  for (;;) {
    if (supervisor.pass(SupervisorClock::now())) break;
    auto event = events_rx.recv_blocking(std::chrono::seconds(1));
    if (event && *event == ServiceEvent::Stop) break;
  }
  supervisor.end_host();
  if (monitor) {
    // Stop pending is reported only when the join may take time, as the set-up can't be
    // interrupted.
    if (!monitor_done->load()) (void)control.set_status(service_report(svc::kStopPending));
    monitor->join();
  }
  host::turn_virtual_monitor_off();
  auto exit = supervisor.exit();
  TVX_INFO(kServiceLog, "service stopping exit={}", exit ? std::to_string(*exit) : std::string("none"));
  auto stopped = service_report(svc::kStopped);
  // The manager reads the service's own code only when the Win32 code says service-specific. If
  // the supervisor's exit is 3, the report carries kServiceSpecificError and 3; without an exit it
  // is a plain stop.
  if (exit) {
    stopped.win32_exit_code = svc::kServiceSpecificError;
    stopped.service_exit_code = *exit;
  }
  if (auto r = control.set_status(stopped); !r.ok()) TVX_ERROR(kServiceLog, "service: {}", r.error().to_string());
}

}  // namespace

// Answers at once and leaves the work to the service's loop; a failed send is ignored and still
// answers kNoError.
std::uint32_t service_control_handler(base::UnboundedSender<ServiceEvent>& events, std::uint32_t control) {
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown:
      (void)events.send(ServiceEvent::Stop);
      return svc::kNoError;
    case svc::kControlSessionChange:
      (void)events.send(ServiceEvent::SessionChanged);
      return svc::kNoError;
    case svc::kControlInterrogate:
      return svc::kNoError;
    default:
      return svc::kCallNotImplemented;
  }
}

std::vector<std::string> host_arguments() {
  return {"remote", "run", "--system", "--no-banner", "--log-file", (program_data_dir() / "remote.log").string()};
}

Result<void> run_service_dispatcher() {
  return svc::run_service_dispatcher(std::string(kServiceName), service_main);
}

void watch_service_parent() {
  const pid_t parent = ::getppid();
  // An orphan is normally handed to process 1, so there is no service left to watch.
  if (parent <= 1) return;
  std::error_code ec1, ec2;
  const fs::path parent_exe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec1);
  const fs::path own_exe = fs::read_symlink("/proc/self/exe", ec2);
  if (ec1 || ec2 || parent_exe.lexically_normal() != own_exe.lexically_normal()) return;
  // A pidfd refers to the process itself, so a later reuse of the number can't mislead the watch.
  // Where the system can't give one, the host runs unwatched.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) return;
  try {
    std::thread([fd] {
      pthread_setname_np(pthread_self(), "service-watch");
      pollfd p{fd, POLLIN, 0};
      // A pidfd becomes readable when its process ends; the wait has no time limit, and a signal
      // only restarts it.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      TVX_WARN(kHostSideLog, "the service that started this host is gone: ending with it");
      // _Exit skips the usual flush of open streams, so it is done by hand first.
      std::fflush(nullptr);
      std::_Exit(1);
    }).detach();
  } catch (const std::exception& e) {
    TVX_WARN(kHostSideLog, "can't watch the service: {}", e.what());
    ::close(fd);
  }
}

}  // namespace tolvexan::desktop::system
