#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace tolvexan::base {

namespace {

std::atomic<std::uint64_t> write_counter{0};

Error system_error(int err) { return Error::from_errno(err); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates every missing folder of the chain; those made for an owner-only
// file are owner-only too (folders that exist are left as they are).
Result<void> make_folders(const std::filesystem::path& folder, FileAccess access) {
  if (access == FileAccess::usual) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::from_error_code(ec);
    return {};
  }
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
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

// The rename is durable only once the folder's entry is on disk too; a
// failure here changes nothing that a reader sees, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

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

  const std::uint64_t counter = write_counter.fetch_add(1);
  const std::filesystem::path temp = atomic_temp_path(path, static_cast<std::uint64_t>(::getpid()), counter);
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return system_error(errno);
  // A file of that name left by a process that died mid-write keeps its old
  // mode on being truncated: set it again.
  Result<void> step;
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) step = system_error(errno);
  if (step.ok()) step = write_all(fd, bytes);
  if (step.ok() && ::fsync(fd) != 0) step = system_error(errno);
  if (step.ok() && ::rename(temp.c_str(), path.c_str()) != 0) step = system_error(errno);
  ::close(fd);
  if (!step.ok()) {
    // Nothing half-written stays behind; the target is as it was.
    (void)::unlink(temp.c_str());
    return step;
  }
  sync_folder(folder);
  return {};
}

}  // namespace tolvexan::base
