#include "desktop/platform.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "desktop/install/program_files.hpp"

extern char** environ;

namespace tolvexan::desktop {

namespace {

constexpr const char* kPlatformLog = "tolvexan::platform";

namespace fs = std::filesystem;

// The file that a process runs, as the kernel names it: one replaced or
// removed since it started (by an update) is named as it was.
std::optional<fs::path> program_file_of(const std::string& process) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + process + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::string text = exe.string();
  constexpr std::string_view kGone = " (deleted)";
  if (text.size() > kGone.size() && text.compare(text.size() - kGone.size(), kGone.size(), kGone) == 0) {
    text.resize(text.size() - kGone.size());
  }
  return fs::path(text).lexically_normal();
}

bool is_twin_name(const fs::path& file) {
  const std::string name = file.filename().string();
  return name == kWindowProgram || name == kConsoleProgram;
}

}  // namespace

bool runs_program(std::uint32_t pid, const fs::path& program) {
  auto theirs = program_file_of(std::to_string(pid));
  if (!theirs) return false;
  const fs::path own = program.lexically_normal();
  if (*theirs == own) return true;
  // An installed copy's two twins, byte for byte the same program.
  return theirs->parent_path() == own.parent_path() && is_twin_name(*theirs) && is_twin_name(own);
}

bool is_running_program_instance(std::uint32_t pid) {
  if (pid == 0 || !base::process_start_ticks(pid)) return false;
  if (!base::is_own_user_process(pid)) return false;
  auto own = program_file_of("self");
  return own && runs_program(pid, *own);
}

bool pid_file_names_running_copy(const fs::path& file, std::uint32_t pid) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  auto ticks = base::process_start_ticks(pid);
  // A process started after the file was last written did not write it:
  // it got the id of the one that did, which has ended.
  return ticks && base::started_by(*ticks, st.st_mtim) && is_running_program_instance(pid);
}

bool is_web_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::text::to_ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  if (url.substr(colon + 1, 2) != "//" || url.size() <= colon + 3) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void open_url(std::string_view url) {
  std::string text(url);
  if (!is_web_address(text)) {
    TVX_WARN(kPlatformLog, "opening {}: not an http or https address", text);
    return;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec; the browser gets the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), text.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    TVX_WARN(kPlatformLog, "opening {}: xdg-open {}", text, std::strerror(err));
    return;
  }
  // xdg-open may stay until the browser has started; reap it on the side.
  std::thread([pid, text = std::move(text)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      TVX_WARN(kPlatformLog, "opening {}: xdg-open {}", text, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      TVX_WARN(kPlatformLog, "opening {}: xdg-open ended by signal {}", text, WTERMSIG(status));
    }
  }).detach();
}

std::optional<std::filesystem::path> macos_app_bundle(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  auto bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
    return std::nullopt;
  }
  return bundle;
}

}  // namespace tolvexan::desktop
