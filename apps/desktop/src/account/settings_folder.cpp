#include "desktop/account/settings_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "tolvexan/os/folders.hpp"

namespace tolvexan::desktop {

namespace {
std::atomic<bool> system_mode{false};
}  // namespace

void enter_system_mode() { system_mode.store(true); }
bool in_system_mode() { return system_mode.load(); }

std::filesystem::path program_data_dir() { return os::program_data_dir() / "tolvexan"; }

Result<std::filesystem::path> config_dir() {
  if (in_system_mode()) return program_data_dir();
  const char* own = std::getenv("TOLVEXAN_CONFIG_DIR");
  if (own != nullptr && *own != '\0') return std::filesystem::path(own);
  auto app_data = os::app_data_dir();
  if (!app_data) return Error("APPDATA is not set");
  return *app_data / "tolvexan";
}

Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::from_errno(errno);
  }
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tolvexan::desktop
