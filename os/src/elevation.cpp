#include "tolvexan/os/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

#include "tolvexan/os/device_store.hpp"

extern char** environ;

namespace tolvexan::os {

namespace {

// The prompt's answer: the first word of elevation/policy. Whoever can
// write the folder could put a link or a FIFO there: neither is followed or
// waited on, and like a missing file they answer nothing (refused).
std::string read_policy(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto read = base::read_all(fd, 4096); read.ok()) text = std::move(*read);
  }
  ::close(fd);
  std::istringstream words(text);
  std::string policy;
  words >> policy;
  return policy;
}

}  // namespace

Result<void> run_elevated_process(const std::filesystem::path& program, std::string_view subcommand,
                                  const std::filesystem::path& dir) {
  const auto folder = system_root() / "elevation";
  const std::string policy = read_policy(folder / "policy");
  {
    (void)base::append_to_file(folder / "asked",
                               program.string() + ' ' + std::string(subcommand) + " \"" + dir.string() + "\"\n");
  }
  if (policy != "allow") return Error(std::string(kElevationCancelled), "cancelled").with_code(1223);

  // The program and its two arguments as an argv: nothing is parsed again.
  std::string file = program.string();
  std::string sub(subcommand);
  std::string path = dir.string();
  std::vector<char*> argv{file.data(), sub.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc).context(file);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The step says on its own standard error why it failed; the caller learns
  // that it did, so a step cut short is never taken for one that was done.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string ended = WIFEXITED(status) ? "ended with exit code " + std::to_string(WEXITSTATUS(status))
                                              : "was killed by signal " + std::to_string(WTERMSIG(status));
  return Error("the administrator step `" + sub + "` " + ended);
}

}  // namespace tolvexan::os
