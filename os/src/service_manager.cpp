// The emulated service manager's process.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "service_wire.hpp"
#include "tolvexan/os/services.hpp"

extern char** environ;

namespace tolvexan::os::services {

namespace fs = std::filesystem;

namespace {

using ManagerClock = std::chrono::steady_clock;

struct RunningService {
  pid_t pid = 0;
  ServiceStatus status;
  std::shared_ptr<WireSocket> dispatcher;
  std::optional<std::uint32_t> answer;
  bool waiting_answer = false;
};

struct ServiceHistory {
  unsigned failures = 0;
  ManagerClock::time_point last_failure{};
};

class Manager {
 public:
  explicit Manager(fs::path root) : db_(root), root_(std::move(root)) {}

  Result<void> run();

 private:
  void serve(WireSocket socket);
  void serve_dispatcher(const std::string& name, std::shared_ptr<WireSocket> socket);
  std::string start(const std::string& name);
  std::string control(const std::string& name, std::uint32_t code, std::uint32_t event);
  void wait_child(std::string name, pid_t pid);
  Result<void> write_to_dispatcher(WireSocket& socket, const std::string& line);
  void record(const std::string& name, const std::string& event);
  void write_status(const std::string& name, const ServiceStatus& status);
  void stop_all();

  ServiceManager db_;
  fs::path root_;
  std::mutex mutex_;
  // Controls and the answers to status reports go out on several threads.
  std::mutex dispatcher_writes_;
  std::condition_variable changed_;
  std::map<std::string, RunningService> running_;
  std::map<std::string, ServiceHistory> history_;
  bool quitting_ = false;
  int listen_fd_ = -1;
};

std::string error_line(std::uint32_t code, const std::string& text) {
  return "error " + std::to_string(code) + " " + text;
}

Result<void> Manager::write_to_dispatcher(WireSocket& socket, const std::string& line) {
  std::lock_guard lock(dispatcher_writes_);
  return socket.write_line(line);
}

void Manager::record(const std::string& name, const std::string& event) {
  (void)base::append_to_file(db_.folder() / name / "events", event + "\n");
}

void Manager::write_status(const std::string& name, const ServiceStatus& status) {
  (void)base::write_file_atomically(db_.folder() / name / "status", status_text(status));
}

std::string Manager::start(const std::string& name) {
  auto config = db_.config(name);
  if (!config.ok()) return error_line(1060, config.error().to_string());
  if (config->start == StartType::disabled) return error_line(1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.");
  std::lock_guard lock(mutex_);
  if (quitting_) return error_line(1115, "A system shutdown is in progress.");
  if (running_.count(name) != 0) return error_line(1056, "An instance of the service is already running.");
  std::vector<std::string> argv_text{config->program.string()};
  argv_text.insert(argv_text.end(), config->arguments.begin(), config->arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  const std::string marker = std::string(kControlVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(marker + db_.socket_path().string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    record(name, "start failed " + std::string(std::strerror(rc)));
    return error_line(2, std::strerror(rc));
  }
  RunningService entry;
  entry.pid = pid;
  entry.status.state = kStartPending;
  entry.status.pid = static_cast<std::uint32_t>(pid);
  running_[name] = entry;
  write_status(name, entry.status);
  record(name, "started " + std::to_string(pid));
  std::thread([this, name, pid] { wait_child(name, pid); }).detach();
  return "ok";
}

void Manager::wait_child(std::string name, pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::optional<std::uint32_t> restart_ms;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(name);
    if (it == running_.end()) return;
    ServiceStatus last = it->second.status;
    if (it->second.dispatcher) it->second.dispatcher->shutdown();
    running_.erase(it);
    record(name, "exited " + std::to_string(code));
    bool failure = false;
    if (last.state != kStopped) {
      // The process ended without reporting its stop: a crash.
      last = ServiceStatus{};
      last.win32_exit_code = 1067;
      failure = true;
    } else {
      last.pid = 0;
    }
    auto config = db_.config(name);
    if (config.ok()) {
      if (last.win32_exit_code != 0 && config->failure.on_non_crash_failures) failure = true;
      write_status(name, last);
      auto& h = history_[name];
      if (failure && !quitting_ && !config->failure.restart_delays_ms.empty()) {
        const auto now = ManagerClock::now();
        if (h.failures > 0 && config->failure.reset_period_secs > 0 &&
            now - h.last_failure >= std::chrono::seconds(config->failure.reset_period_secs)) {
          h.failures = 0;
        }
        const auto& delays = config->failure.restart_delays_ms;
        restart_ms = delays[std::min<std::size_t>(h.failures, delays.size() - 1)];
        ++h.failures;
        h.last_failure = now;
        record(name, "restart in " + std::to_string(*restart_ms));
      }
    }
    changed_.notify_all();
  }
  if (restart_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(*restart_ms), [&] { return quitting_; });
    if (quitting_ || running_.count(name) != 0) return;
    lock.unlock();
    (void)start(name);
  }
}

std::string Manager::control(const std::string& name, std::uint32_t code, std::uint32_t event) {
  std::unique_lock lock(mutex_);
  auto it = running_.find(name);
  if (it == running_.end() || !it->second.dispatcher) return error_line(1062, "The service has not been started.");
  const std::uint32_t accepted = it->second.status.controls_accepted;
  const bool allowed = code == kControlInterrogate || (code == kControlStop && (accepted & kAcceptStop)) ||
                       (code == kControlShutdown && (accepted & kAcceptShutdown)) ||
                       (code == kControlSessionChange && (accepted & kAcceptSessionChange)) ||
                       (code >= 128 && code <= 255);
  if (!allowed) return error_line(1052, "The requested control is not valid for this service.");
  if (it->second.waiting_answer) return error_line(1061, "The service cannot accept control messages at this time.");
  auto socket = it->second.dispatcher;
  it->second.waiting_answer = true;
  it->second.answer.reset();
  lock.unlock();
  auto sent = write_to_dispatcher(*socket, "control " + std::to_string(code) + " " + std::to_string(event));
  lock.lock();
  it = running_.find(name);
  if (!sent.ok() || it == running_.end()) {
    if (it != running_.end()) it->second.waiting_answer = false;
    return error_line(1062, "The service has not been started.");
  }
  record(name, "control " + std::to_string(code));
  changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    auto found = running_.find(name);
    return found == running_.end() || found->second.answer.has_value();
  });
  it = running_.find(name);
  if (it == running_.end()) return "ok 0";
  it->second.waiting_answer = false;
  if (!it->second.answer) return error_line(1053, "The service did not respond to the start or control request in a timely fashion.");
  return "ok " + std::to_string(*it->second.answer);
}

void Manager::serve_dispatcher(const std::string& name, std::shared_ptr<WireSocket> socket) {
  for (;;) {
    auto line = socket->read_line(std::chrono::hours(24));
    if (!line.ok() || (!line->has_value() && socket->at_end())) break;
    if (!line->has_value()) continue;
    std::istringstream words(**line);
    std::string verb;
    words >> verb;
    std::unique_lock lock(mutex_);
    auto it = running_.find(name);
    if (it == running_.end() || it->second.dispatcher != socket) break;
    if (verb == "status") {
      std::string rest;
      std::getline(words, rest);
      auto status = parse_status(rest);
      // The service's report returns once this answer comes: whoever asks
      // for the status after it finds what was reported.
      if (!status.ok()) {
        lock.unlock();
        (void)write_to_dispatcher(*socket, "refused");
        continue;
      }
      status->pid = static_cast<std::uint32_t>(it->second.pid);
      it->second.status = *status;
      // A service that has reported its stop is STOPPED only once its process
      // is gone: until then a new start would find it running (1056), so
      // whoever waits for STOPPED before starting it again waits for that.
      ServiceStatus shown = *status;
      if (shown.state == kStopped) shown.state = kStopPending;
      write_status(name, shown);
      record(name, "status " + std::to_string(status->state) + " " + std::to_string(status->win32_exit_code) + " " +
                       std::to_string(status->service_exit_code));
      changed_.notify_all();
      lock.unlock();
      (void)write_to_dispatcher(*socket, "recorded");
      continue;
    } else if (verb == "answer") {
      std::uint32_t code = 0;
      words >> code;
      it->second.answer = code;
    }
    changed_.notify_all();
  }
}

void Manager::serve(WireSocket socket) {
  auto first = socket.read_line(std::chrono::seconds(10));
  if (!first.ok() || !first->has_value()) return;
  std::istringstream words(**first);
  std::string verb, name;
  words >> verb >> name;
  if (verb == "dispatch") {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    auto shared = std::make_shared<WireSocket>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(name);
      // Only the process this manager started for the service may speak for it.
      if (it == running_.end() || it->second.pid != cred.pid || it->second.dispatcher) return;
      it->second.dispatcher = shared;
    }
    serve_dispatcher(name, shared);
    return;
  }
  std::string answer;
  if (verb == "ping") {
    answer = "ok";
  } else if (verb == "start") {
    answer = start(name);
  } else if (verb == "control") {
    std::uint32_t code = 0, event = 0;
    words >> code >> event;
    answer = control(name, code, event);
  } else if (verb == "quit") {
    stop_all();
    (void)socket.write_line("ok");
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    return;
  } else {
    answer = error_line(1, "Incorrect function.");
  }
  (void)socket.write_line(answer);
}

void Manager::stop_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    for (auto& [name, entry] : running_) names.push_back(name);
    changed_.notify_all();
  }
  for (const auto& name : names) (void)control(name, kControlStop, 0);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_.empty(); })) {
    for (auto& [name, entry] : running_) ::kill(entry.pid, SIGKILL);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return running_.empty(); });
  }
}

Result<void> Manager::run() {
  TVX_CHECK(base::make_folders(db_.folder(), base::FileAccess::usual).context("creating " + db_.folder().string()));
  ::chmod(db_.folder().c_str(), 0700);
  const std::string path = db_.socket_path().string();
  if (WireSocket::connect(path).ok()) return Error("a service manager already runs under " + root_.string());
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Error(path + ": the socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error::from_errno(errno);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
    return Error::from_errno(errno, path);
  }
  ::chmod(path.c_str(), 0600);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db_.folder(), ec)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    auto config = db_.config(name);
    if (config.ok() && config->start == StartType::automatic) (void)start(name);
  }
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::thread([this, fd] { serve(WireSocket(fd)); }).detach();
  }
  {
    std::lock_guard lock(mutex_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  ::unlink(path.c_str());
  return {};
}

}  // namespace

Result<void> run_service_manager(const fs::path& root) {
  // Detached threads keep a pointer to each manager until the process ends;
  // a process may run one after another (a test does).
  static auto* managers = new std::vector<std::unique_ptr<Manager>>;
  static std::mutex managers_mutex;
  Manager* manager = nullptr;
  {
    std::lock_guard lock(managers_mutex);
    manager = managers->emplace_back(std::make_unique<Manager>(root)).get();
  }
  return manager->run();
}

Result<void> quit_service_manager(const fs::path& root) {
  ServiceManager db(root);
  TVX_TRY(auto socket, WireSocket::connect(db.socket_path()));
  TVX_CHECK(socket.write_line("quit"));
  TVX_TRY(auto line, socket.read_line(std::chrono::seconds(40)));
  if (!line || *line != "ok") return Error("the service manager did not confirm its end");
  return {};
}

}  // namespace tolvexan::os::services
