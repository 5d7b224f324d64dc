#include "desktop/install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/build_info.hpp"
#include "desktop/install/firewall.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/system/service_setup.hpp"
#include "tolvexan/os/folders.hpp"
#include "tolvexan/os/user_registry.hpp"

namespace tolvexan::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallTarget = "tolvexan::install";

Error path_error(int err, const fs::path& path) { return Error::from_errno(err).context(path.string()); }

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The temporary files that replace_file leaves only when it is killed
// mid-write: "<name>.new.XXXXXX".
bool is_leftover_of(const std::string& file, std::string_view program) {
  const std::string prefix = std::string(program) + ".new.";
  return file.size() == prefix.size() + 6 && file.compare(0, prefix.size(), prefix) == 0;
}

// A settings folder that the user pointed elsewhere (TOLVEXAN_CONFIG_DIR) may
// hold other things: only the program's own files go from it.
void remove_settings_folder(const fs::path& dir) {
  std::error_code ec;
  if (dir.filename() == "tolvexan") {
    fs::remove_all(dir, ec);
    return;
  }
  for (const char* name : {"remote.json", "account.json", "remote.pid", "window.pid", "window-request",
                           "service-settings", "remote-task.xml", "remote.log"}) {
    fs::remove(dir / name, ec);
  }
  fs::remove_all(dir / "bin", ec);
  fs::remove(dir, ec);  // only when it is empty now
}

Result<fs::path> running_program_file() {
  auto program = running_program();
  if (!program) return Error("the running program's file can't be found");
  // A program whose file was replaced while it ran (an update) reads as
  // "<path> (deleted)".
  std::string text = program->string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    text.resize(text.size() - deleted.size());
  }
  return fs::path(text);
}

}  // namespace

namespace {

// Writes a new file beside `path` with `fill`, then puts it in place with one
// rename: no moment without a program file, and a process running the old
// one keeps its own copy.
template <typename Fill>
Result<void> replace_file_with(const fs::path& path, Fill fill) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / (path.filename().string() + ".new.XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return path_error(errno, temp);
  Result<void> step = fill(fd);
  if (step.ok() && ::fchmod(fd, 0755) != 0) step = Error::from_errno(errno);
  if (step.ok() && ::fsync(fd) != 0) step = Error::from_errno(errno);
  if (::close(fd) != 0 && step.ok()) step = Error::from_errno(errno);
  if (step.ok() && ::rename(temp.c_str(), path.c_str()) != 0) step = Error::from_errno(errno);
  if (!step.ok()) {
    (void)::unlink(temp.c_str());
    return std::move(step).error().context(path.string());
  }
  sync_directory(dir);
  return {};
}

// Copies `size` bytes of `source` from its start into `fd` inside the kernel
// (the program file is hundreds of megabytes in a sanitized build: no pass
// through this process's memory), or by reading and writing where the two
// files' file systems can't copy between them.
Result<void> copy_file_bytes(int source, std::uint64_t size, int fd) {
  off_t in = 0;
  std::uint64_t left = size;
  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::copy_file_range(source, &in, fd, nullptr, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return Error("the program file ended early");
    left -= static_cast<std::uint64_t>(n);
  }
  char buf[1 << 16];
  while (left > 0) {
    ssize_t n = ::pread(source, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return Error("the program file ended early");
    TVX_CHECK(base::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))));
    in += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  return replace_file_with(path, [bytes](int fd) { return base::write_all(fd, bytes); });
}

Result<void> place_program_files(const fs::path& dir, std::string_view image) {
  TVX_CHECK(replace_file(dir / kWindowProgram, image));
  return replace_file(dir / kConsoleProgram, image);
}

Result<fs::path> install_folder() {
  auto local = os::local_app_data_dir();
  if (!local) return Error("LOCALAPPDATA is not set");
  return *local / "Programs" / "tolvexan";
}

Result<fs::path> launcher_path() {
  auto data = os::data_home_dir();
  if (!data) return Error("APPDATA is not set");
  return *data / "applications" / "tolvexan.desktop";
}

Result<std::string> launcher_text(const fs::path& target) {
  // Exec: the path as one quoted argument (", `, $ and \ escaped inside the
  // quotes, % doubled), then the value's own escaping of backslashes.
  std::string exec = "\"";
  for (char c : target.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("the program's path holds a control character");
    if (c == '"' || c == '`' || c == '$') {
      exec += "\\\\";
      exec += c;
    } else if (c == '\\') {
      exec += "\\\\\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  exec += '"';
  std::string folder;
  for (char c : target.parent_path().string()) {
    if (c == '\\') folder += "\\\\";
    else folder += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=tolvexan\n"
         "Comment=Remote support and remote access\n"
         "Exec=" + exec + "\n"
         "Path=" + folder + "\n"
         "Terminal=false\n"
         "Categories=Network;RemoteAccess;\n";
}

std::string uninstall_key_path() { return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tolvexan"; }

std::vector<UninstallValue> uninstall_key_values(const fs::path& dir, std::string_view version_text,
                                                 std::uint32_t estimated_size) {
  const std::string gui = (dir / kWindowProgram).string();
  auto text = [](std::string name, std::string value) { return UninstallValue{std::move(name), false, std::move(value), 0}; };
  auto number = [](std::string name, std::uint32_t value) { return UninstallValue{std::move(name), true, {}, value}; };
  return {
      text("DisplayName", "tolvexan"),
      text("DisplayVersion", std::string(version_text)),
      text("DisplayIcon", gui + ",0"),
      text("Publisher", "tolvexan"),
      text("InstallLocation", dir.string()),
      text("UninstallString", "\"" + gui + "\" uninstall"),
      text("QuietUninstallString", "\"" + gui + "\" uninstall"),
      number("NoModify", 1),
      number("NoRepair", 1),
      number("EstimatedSize", estimated_size),
  };
}

Result<void> write_uninstall_key(const std::vector<UninstallValue>& values) {
  for (const auto& v : values) {
    os::UserRegistryValue value = v.is_number ? os::UserRegistryValue(v.number) : os::UserRegistryValue(v.text);
    TVX_CHECK(os::user_registry_set(uninstall_key_path(), v.name, value));
  }
  return {};
}

InstallSteps InstallSteps::standard() {
  InstallSteps steps;
  // Elevated steps start the window twin when it is there.
  steps.run_elevated = [](const fs::path& program, std::string_view subcommand, const fs::path& dir) {
    return ::tolvexan::desktop::run_elevated(gui_exe_path(program), subcommand, dir);
  };
  steps.remove_login_task = []() -> Result<void> {
    TVX_TRY(auto existed, ::tolvexan::desktop::remove_login_task());
    (void)existed;
    return {};
  };
  // A refused prompt leaves the service; the request has logged why.
  steps.remove_service = []() -> Result<void> {
    TVX_TRY(auto gone, system::request_system_uninstall());
    (void)gone;
    return {};
  };
  return steps;
}

Result<fs::path> install_for_user(const InstallSteps& steps) {
  TVX_TRY(auto dir, install_folder());
  // Only its user may change the programs that run as him.
  TVX_CHECK(base::make_folders(dir, base::FileAccess::usual).context(dir.string()));
  // The running image itself, also when its file was replaced meanwhile.
  int source = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (source < 0) return path_error(errno, "/proc/self/exe");
  struct stat st {};
  if (::fstat(source, &st) != 0) {
    const int err = errno;
    ::close(source);
    return path_error(err, "/proc/self/exe");
  }
  const auto image_size = static_cast<std::uint64_t>(st.st_size);
  auto copy = [source, image_size](int fd) { return copy_file_bytes(source, image_size, fd); };
  Result<void> placed = replace_file_with(dir / kWindowProgram, copy);
  if (placed.ok()) placed = replace_file_with(dir / kConsoleProgram, copy);
  ::close(source);
  TVX_CHECK(std::move(placed));
  const fs::path gui = dir / kWindowProgram;

  TVX_TRY(auto link, launcher_path());
  TVX_TRY(auto entry, launcher_text(gui));
  TVX_CHECK(base::write_file_atomically(link, entry).context(link.string()));

  const auto size_kib = static_cast<std::uint32_t>(image_size / 1024 * 2);
  TVX_CHECK(write_uninstall_key(uninstall_key_values(dir, version_text(), size_kib)));

  if (steps.run_elevated) {
    auto firewall = steps.run_elevated(gui, "firewall-allow", dir);
    if (firewall.ok()) {
      TVX_INFO(kInstallTarget, "install: firewall rules added");
    } else {
      TVX_INFO(kInstallTarget, "install: no firewall rules ({}); Windows will ask", firewall.error().to_string());
    }
  }
  TVX_INFO(kInstallTarget, "installed dir={}", dir.string());
  return gui;
}

Result<void> uninstall_for_user(const InstallSteps& steps) {
  TVX_TRY(auto exe, running_program_file());
  const fs::path folder = exe.parent_path();
  if (folder.empty()) return Error("no folder");
  const bool installed = installed_dir().has_value();

  if (steps.remove_login_task) {
    if (auto r = steps.remove_login_task(); !r.ok()) {
      TVX_WARN(kInstallTarget, "uninstall: remote access: {}", r.error().to_string());
    }
  }
  if (steps.remove_service) {
    if (auto r = steps.remove_service(); !r.ok()) {
      TVX_WARN(kInstallTarget, "uninstall: the service: {}", r.error().to_string());
    }
  }
  if (steps.run_elevated) {
    if (auto r = steps.run_elevated(exe, "firewall-remove", folder); !r.ok()) {
      TVX_INFO(kInstallTarget, "uninstall: firewall rules stay ({})", r.error().to_string());
    }
  }
  std::error_code ec;
  if (auto link = launcher_path(); link.ok()) fs::remove(*link, ec);
  os::user_registry_delete_tree(uninstall_key_path());
  if (auto settings = config_dir(); settings.ok()) remove_settings_folder(*settings);
  if (auto local = os::local_app_data_dir()) fs::remove_all(*local / "tolvexan", ec);

  // On this system a running program's file can go at once: no delayed
  // command is needed. Only the program's own files go, and only from an
  // installed copy's folder; the folder itself goes when nothing else is
  // left in it.
  if (installed) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == kWindowProgram || name == kConsoleProgram || is_leftover_of(name, kWindowProgram) ||
          is_leftover_of(name, kConsoleProgram)) {
        std::error_code gone;
        fs::remove(entry.path(), gone);
      }
    }
    fs::remove(folder, ec);
  } else {
    TVX_INFO(kInstallTarget, "uninstall: {} is not an installed copy's folder: its files stay", folder.string());
  }
  TVX_INFO(kInstallTarget, "uninstalled dir={}", folder.string());
  return {};
}

}  // namespace tolvexan::desktop
