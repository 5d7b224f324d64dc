#include "tolvexan/os/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

#include "tolvexan/os/device_store.hpp"

extern char** environ;

namespace tolvexan::os {

Result<void> run_elevated_process(const std::filesystem::path& program, std::string_view subcommand,
                                  const std::filesystem::path& dir) {
  const auto folder = system_root() / "elevation";
  std::string policy;
  {
    std::ifstream in(folder / "policy");
    in >> policy;
  }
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
