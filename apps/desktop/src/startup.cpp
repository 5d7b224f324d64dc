#include "desktop/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"

namespace tolvexan::desktop {

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

Result<void> open_log_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message()).context("could not create the folder " + path.parent_path().string());
  }
  // The size is looked at once, here: a file is never emptied while a run
  // writes to it. Append mode keeps what other writers of the file add.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogFileLimit) flags |= O_TRUNC;
  // The log tells who connected and when, and every refused PIN: it is
  // its user's alone, as the settings files are. One left readable by
  // others (by an older build, say) is narrowed; what is not a plain file
  // (a terminal, /dev/null) is left as it is.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Error::from_errno(errno, "could not open the log file " + path.string());
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 &&
      ::fchmod(fd, st.st_mode & 0700) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "could not make the log file " + path.string() + " readable by its user only");
  }
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "could not send the output to the log file " + path.string());
  }
  ::close(fd);
  return {};
}

Result<void> apply_env_assignments(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (::setenv(name.c_str(), entry.c_str() + eq + 1, 1) != 0) {
      return Error::from_errno(errno, "could not set \"" + name + "\" from --env");
    }
  }
  return {};
}

void init_logging() { base::log::init(); }

}  // namespace tolvexan::desktop
