#include "base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvexan::base {

namespace {

std::atomic<std::uint64_t> write_counter{0};

Error system_error(int err) { return Error::from_errno(err); }

// The rename is durable only once the folder's entry is on disk too; a
// failure here changes nothing that a reader sees, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Whether `name` is "{file}.{pid}-{n}.tmp"; its pid when it is.
std::optional<std::uint64_t> temp_name_pid(std::string_view name, std::string_view file) {
  if (name.size() <= file.size() + 1 || name.substr(0, file.size()) != file || name[file.size()] != '.') return {};
  std::string_view rest = name.substr(file.size() + 1);
  if (!rest.ends_with(".tmp")) return {};
  rest.remove_suffix(4);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return {};
  std::uint64_t pid = 0, counter = 0;
  auto digits = [](std::string_view t, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!digits(rest.substr(0, dash), pid) || !digits(rest.substr(dash + 1), counter)) return {};
  return pid;
}

// Removes the temporary files of earlier writes of `path` that were killed
// before their rename: ours (this user's plain files of the name pattern)
// whose process is gone. A running process's, this one's included, may be
// mid-write and is left alone.
void remove_stale_temporaries(const std::filesystem::path& folder, const std::string& file) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return;
  }
  const auto me = static_cast<std::uint64_t>(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = temp_name_pid(entry->d_name, file);
    if (!pid || *pid == me || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// An unnamed file in `folder` (where the file system has them), so that a
// write killed before its end leaves nothing behind; -1 otherwise.
int open_unnamed(const std::filesystem::path& folder, mode_t mode) {
#ifdef O_TMPFILE
  // It is named later through /proc; without /proc it could not be.
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#else
  (void)folder;
  (void)mode;
  return -1;
#endif
}

std::string too_large(std::size_t limit) {
  if (limit % kSmallFileLimit == 0) return "larger than " + std::to_string(limit / kSmallFileLimit) + " MiB";
  return "larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<void> make_folders(const std::filesystem::path& folder, FileAccess access) {
  const auto mode = static_cast<mode_t>(folder_mode(access));
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), mode) == 0) {
      // The umask took bits away from a folder just made: give them back.
      if (::chmod(built.c_str(), mode) != 0) return system_error(errno);
      continue;
    }
    if (errno == EEXIST) continue;
    // A part that cannot be made may still exist (a mount point, no search
    // right above it): only a missing folder is an error.
    int err = errno;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return system_error(err);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  return {};
}

Result<void> make_own_folder(const std::filesystem::path& folder) {
  TVX_CHECK(make_folders(folder, FileAccess::owner_only));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Error(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) return system_error(errno);
  return {};
}

Result<int> open_plain_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const int base_flags = (flags & ~O_CREAT & ~O_EXCL) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Looked at first, so that a FIFO is refused alike with a reader at its
  // other end or without one; and again once open, as the name may have
  // been swapped in between.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return system_error(ELOOP);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (st.st_uid != ::geteuid()) return Error(std::string(kAnotherUsersFile));
  }
  bool created = false;
  int fd = -1;
  if ((flags & O_CREAT) != 0) {
    fd = ::open(path.c_str(), base_flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    created = fd >= 0;
    if (fd < 0 && (errno != EEXIST || (flags & O_EXCL) != 0)) return system_error(errno);
  }
  if (fd < 0) fd = ::open(path.c_str(), base_flags);
  if (fd < 0) return system_error(errno);
  Result<int> opened = fd;
  if (::fstat(fd, &st) != 0) {
    opened = system_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    opened = Error("not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    // Whoever owns it reads what is written and can change its mode again.
    opened = Error(std::string(kAnotherUsersFile));
  } else if (created || (st.st_mode & 07777 & ~mode) != 0) {
    // Made just now: the umask may have taken bits away. One that exists is
    // only ever narrowed.
    const mode_t wanted = created ? static_cast<mode_t>(mode) : (st.st_mode & 07777 & static_cast<mode_t>(mode));
    if (::fchmod(fd, wanted) != 0) opened = system_error(errno);
  }
  if (opened.ok() && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    opened = system_error(errno);
  }
  if (!opened.ok()) ::close(fd);
  return opened;
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view text, FileAccess access) {
  if (path.has_parent_path()) TVX_CHECK(make_folders(path.parent_path(), access));
  TVX_TRY(const int fd, open_plain_file(path, O_WRONLY | O_CREAT | O_APPEND, file_mode(access)));
  auto written = write_all(fd, text);
  ::close(fd);
  return written;
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::uint64_t pid, std::uint64_t counter) {
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) about
  // the inlined "." + std::string.
  std::string suffix;
  suffix.reserve(48);
  suffix.push_back('.');
  suffix.append(std::to_string(pid));
  suffix.push_back('-');
  suffix.append(std::to_string(counter));
  suffix.append(".tmp");
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  if (path.empty() || !path.has_filename()) return Error(path.string() + ": no directory");
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  if (auto made = make_folders(folder, access); !made.ok()) return made;

  remove_stale_temporaries(folder, path.filename().string());
  const std::uint64_t counter = write_counter.fetch_add(1);
  const std::filesystem::path temp = atomic_temp_path(path, static_cast<std::uint64_t>(::getpid()), counter);
  const auto mode = static_cast<mode_t>(file_mode(access));
  // The content goes to an unnamed file first where it can: it gets its
  // temporary name only once it is whole and on disk, just before the rename.
  // (A link onto an existing name fails, so the target can't be the link's.)
  int fd = open_unnamed(folder, mode);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return system_error(errno);
  }
  // The umask may have taken bits away, and a file of that name left by a
  // process that died mid-write keeps its old mode on being truncated: the
  // mode is set again.
  Result<void> step;
  bool named = !unnamed;
  if (::fchmod(fd, mode) != 0) step = system_error(errno);
  if (step.ok()) step = write_all(fd, bytes);
  if (step.ok() && ::fsync(fd) != 0) step = system_error(errno);
  if (step.ok() && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    (void)::unlink(temp.c_str());  // this process's own name: no one else's
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      step = system_error(errno);
    } else {
      named = true;
    }
  }
  if (step.ok() && ::rename(temp.c_str(), path.c_str()) != 0) step = system_error(errno);
  ::close(fd);
  if (!step.ok()) {
    // Nothing half-written stays behind; the target is as it was.
    if (named) (void)::unlink(temp.c_str());
    return step;
  }
  sync_folder(folder);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a
    // longer one.
    const std::size_t room = std::min(sizeof buf, limit + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return Error(too_large(limit));
  }
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  using Answer = std::optional<std::string>;
  // Looked at before it is opened, so that no device is opened at all; and
  // again once open, as the name may have been swapped in between. Opened
  // without blocking: a FIFO swapped in would otherwise wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Answer();
    return system_error(errno);
  }
  // A folder answers the system's own text, as reading it would.
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Answer();
    return system_error(errno);
  }
  Result<std::string> bytes = Error("not a regular file");
  if (::fstat(fd, &st) != 0) {
    bytes = system_error(errno);
  } else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    bytes = Error(too_large(limit));
  } else if (S_ISREG(st.st_mode)) {
    bytes = read_all(fd, limit);
  }
  ::close(fd);
  if (!bytes.ok()) return std::move(bytes).error();
  return Answer(std::move(*bytes));
}

}  // namespace tolvexan::base
