// A private Xvfb server for tests: its own display number (picked by the
// server itself through -displayfd), no TCP listener, waited for against a
// deadline, stopped with the fixture. Helpers run X tools (xrandr) against it
// with argv arrays. -noreset keeps settings made by short-lived clients
// (xrandr, xset) when the last client leaves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tolvexan::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size (depth 24) and the extra
  // server arguments (e.g. {"-extension", "MIT-SHM"}). Returns nothing when the
  // server did not come up within the deadline.
  static std::optional<Xvfb> start(int width = 1280, int height = 720,
                                   std::vector<std::string> extra = {},
                                   std::chrono::seconds limit = std::chrono::seconds(15)) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"};
    for (auto& a : extra) args.push_back(a);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return std::nullopt;
    }
    Xvfb server;
    server.pid_ = pid;
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (number.empty() || number.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') return std::nullopt;  // the destructor stops it
    number.pop_back();
    server.display_ = ":" + number;
    return server;
  }

  Xvfb(Xvfb&& o) noexcept : pid_(o.pid_), display_(std::move(o.display_)) { o.pid_ = 0; }
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  const std::string& display() const { return display_; }

  // Runs a program against this display; its exit code, or -1.
  int run(std::vector<std::string> args) const {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env_text.emplace_back(*e);
    }
    env_text.push_back("DISPLAY=" + display_);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  Xvfb() = default;
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace tolvexan::testing
