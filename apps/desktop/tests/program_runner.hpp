// Runs the built program (TOLVEXAN_BIN) as a child process and collects its
// exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvexan/os/services.hpp"

extern char** environ;

namespace tolvexan::desktop::testing {

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string program_path() {
  const char* bin = std::getenv("TOLVEXAN_BIN");
  if (bin == nullptr) throw std::runtime_error("TOLVEXAN_BIN is not set");
  return bin;
}

// A run's limit: 60 s, and past them for as long as the program, with its
// children, has taken less than that of processor time since it started, so
// that a busy machine that gives it less time stretches the limit, but not
// while it takes none at all (15 s).
class RunLimit {
 public:
  explicit RunLimit(pid_t pid) : pid_(pid) {}

  // Milliseconds to wait before asking again; 0 once the run is over its limit.
  int left_ms() {
    const auto now = std::chrono::steady_clock::now();
    if (now < start_ + kTime)
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(start_ + kTime - now).count());
    const auto cpu = os::services::process_tree_time(static_cast<std::uint32_t>(pid_)).value_or(used_);
    if (cpu != used_) {
      used_ = cpu;
      since_ = now;
    }
    if (cpu >= kTime || now - since_ > kStill) return 0;
    return 500;
  }

 private:
  static constexpr std::chrono::seconds kTime{60};
  static constexpr std::chrono::seconds kStill{15};
  pid_t pid_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point since_ = start_;
  std::chrono::nanoseconds used_{0};
};

struct RunOptions {
  // Variables set for the child (after every TOLVEXAN_ variable of this
  // process has been removed); a value of nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string program = program_path();
  bool close_stdout = false;
  // What standard input reads.
  std::string stdin_path = "/dev/null";
};

inline Run run_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || entry.rfind("TOLVEXAN_", 0) == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("could not start " + options.program);

  Run run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  RunLimit limit(pid);
  while (open_count > 0) {
    const int left = limit.left_ms();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, left) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace tolvexan::desktop::testing
