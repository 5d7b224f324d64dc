/*
 * Emulates console sessions, their winlogon processes and session tokens with small files in the
 * sessions folder, and starts real child processes on behalf of a token. A caller typically finds
 * the active session, gets a token for it and passes that to start_process_in_session. Each start
 * is appended to a log file, from which process_session later finds the session of a process id.
 * ChildProcess tracks the exit of the started process.
 */
#include "tolvexan/os/sessions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "tolvexan/os/device_store.hpp"

extern char** environ;

namespace tolvexan::os {

namespace fs = std::filesystem;

namespace {

fs::path sessions_folder() { return system_root() / "sessions"; }

// Takes the first word of the file, which must be a number throughout. A missing file, an empty
// one and the word "none" all give no value.
std::optional<std::uint32_t> read_session_number(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Makes a call fail on request: the "fail" file lists the names of failing operations, one to a
// line, matched whole. Without the file nothing fails.
bool session_fails(std::string_view what) {
  std::ifstream in(sessions_folder() / "fail");
  std::string line;
  while (std::getline(in, line)) {
    if (line == what) return true;
  }
  return false;
}

}  // namespace

// With no console file the session is 1. A file holding "none", as set_console_session writes it
// for no session, gives kNoConsoleSession.
std::uint32_t active_console_session() {
  const fs::path file = sessions_folder() / "console";
  std::error_code ec;
  if (!fs::exists(file, ec)) return 1;
  return read_session_number(file).value_or(kNoConsoleSession);
}

Result<void> set_console_session(std::optional<std::uint32_t> session) {
  return base::write_file_atomically(sessions_folder() / "console", session ? std::to_string(*session) : "none");
}

std::optional<WinlogonProcess> find_winlogon(std::uint32_t session) {
  auto pid = read_session_number(sessions_folder() / ("winlogon-" + std::to_string(session)));
  if (!pid) return std::nullopt;
  return WinlogonProcess{*pid, session};
}

Result<SessionToken> winlogon_token(const WinlogonProcess& winlogon) {
  if (session_fails("winlogon-token")) return Error("Access is denied.").with_code(5);
  return SessionToken{SessionToken::Kind::winlogon, winlogon.session};
}

Result<SessionToken> service_token_in_session(std::uint32_t session) {
  if (session_fails("service-token")) return Error("A required privilege is not held by the client.").with_code(1314);
  return SessionToken{SessionToken::Kind::service, session};
}

// The source is left with pid 0, on which try_exit_code and terminate do nothing, so one object at
// a time looks after the process.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    exit_ = o.exit_;
    o.pid_ = 0;
  }
  return *this;
}

// Dropping the object neither ends the process nor waits for it.
ChildProcess::~ChildProcess() = default;

// Never blocks. Once the exit is known it is kept, because waitpid can reap a process just once
// and its id may then go to another. A process ended by signal 9 gives 128 + 9 = 137.
std::optional<int> ChildProcess::try_exit_code() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_;
}

// A process that has already ended keeps its real exit code; one killed here gets `code` instead
// of 137.
void ChildProcess::terminate(int code) {
  if (try_exit_code() || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = code;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so that a limit of 0 still checks once.
    if (auto code = try_exit_code()) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The program is run with the caller's own rights: the token and the desktop only go into the log
// line. argv[0] must be a path, as posix_spawn does not search PATH.
Result<ChildProcess> start_process_in_session(const SessionToken& token, const std::vector<std::string>& argv,
                                              const fs::path& folder, const std::string& desktop) {
  if (argv.empty()) return Error("The parameter is incorrect.").with_code(87);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc, args[0]);
  (void)base::append_to_file(sessions_folder() / "started",
                             "pid=" + std::to_string(pid) + " session=" + std::to_string(token.session) + " token=" +
                                 (token.kind == SessionToken::Kind::winlogon ? "winlogon" : "service") +
                                 " desktop=" + desktop + "\n");
  return ChildProcess(pid);
}

// The last matching line wins, since the system may give an id out again. The key includes "
// session=", so that looking for 12 does not match 123.
std::optional<std::uint32_t> process_session(std::uint32_t pid) {
  std::ifstream in(sessions_folder() / "started");
  std::string line;
  std::optional<std::uint32_t> found;
  const std::string key = "pid=" + std::to_string(pid) + " session=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::uint32_t s = 0;
    auto rest = line.substr(key.size());
    std::from_chars(rest.data(), rest.data() + rest.size(), s);
    found = s;
  }
  return found;
}

}  // namespace tolvexan::os
