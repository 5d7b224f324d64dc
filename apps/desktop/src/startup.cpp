#include "desktop/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace tolvexan::desktop {

namespace {
bool output_in_log = false;
}  // namespace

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
    if (auto made = base::make_folders(path.parent_path(), base::FileAccess::owner_only); !made.ok()) {
      return std::move(made).error().context("could not create the folder " + path.parent_path().string());
    }
  }
  // The size is looked at once, here: a file is never emptied while a run
  // writes to it. Append mode keeps what other writers of the file add.
  int flags = O_WRONLY | O_CREAT | O_APPEND;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kLogFileLimit) {
    flags |= O_TRUNC;
  }
  // A terminal or /dev/null named as the log is taken as it is: no one but
  // the system makes a device. Anything else must be a plain file, opened
  // without following a link or waiting on a FIFO that another user may
  // have put in its place to read what the run writes.
  int fd = -1;
  if (S_ISCHR(st.st_mode)) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno, "could not open the log file " + path.string());
  } else {
    // The log tells who connected and when, and every refused PIN: it is
    // its user's alone, as the settings files are. One left readable by
    // others (by an older build, say) is narrowed.
    auto opened = base::open_plain_file(path, flags, 0600);
    if (!opened.ok()) return std::move(opened).error().context("could not open the log file " + path.string());
    fd = *opened;
  }
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "could not send the output to the log file " + path.string());
  }
  ::close(fd);
  output_in_log = true;
  return {};
}

bool output_in_log_file() { return output_in_log; }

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
