/*
 * Finds the running program through /proc and tells whether it is an installed copy, which needs
 * both twins in its folder. The build of such a copy is the one compiled in, while installed_build
 * reads the stamp of the file on disk, so the two differ once an update has been placed.
 */
#include "desktop/install/program_files.hpp"

#include <string>
#include <system_error>

#include "desktop/build_info.hpp"

namespace tolvexan::desktop {

std::optional<std::uint64_t> installed_build(const std::filesystem::path& dir) {
  return build_stamp_of_file(dir / kWindowProgram);
}

std::optional<std::filesystem::path> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<InstalledCopy> installed_dir() {
  auto program = running_program();
  if (!program) return std::nullopt;
  std::error_code ec;
  auto dir = std::filesystem::canonical(program->parent_path(), ec);
  if (ec) return std::nullopt;
  for (std::string_view name : {kWindowProgram, kConsoleProgram}) {
    // symlink_status doesn't follow links, so a twin that is a symbolic link counts as not
    // installed.
    auto status = std::filesystem::symlink_status(dir / name, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  }
  return InstalledCopy{BUILD_NUMBER, dir};
}

}  // namespace tolvexan::desktop
