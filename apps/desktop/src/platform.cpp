#include "desktop/platform.hpp"

#include <spawn.h>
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
#include "base/text.hpp"

extern char** environ;

namespace tolvexan::desktop {

namespace {

constexpr const char* kPlatformLog = "tolvexan::platform";

// The state letter of /proc/PID/stat: the field after the parenthesised
// name, which may itself hold blanks and parentheses.
char process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool is_running_program_instance(std::uint32_t pid) {
  if (pid == 0) return false;
  char state = process_state(pid);
  // Z: exited, not yet reaped; X: dead.
  if (state == 0 || state == 'Z' || state == 'X') return false;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  std::string name = base::text::to_ascii_lower(exe.filename().string());
  return name.rfind("tolvexan", 0) == 0;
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
