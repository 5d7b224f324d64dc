// Installing the program for the signed-in user and removing it again, and
// the safe replacement of program files that the updater uses too.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::desktop {

// Puts `bytes` at `path` as a program file (mode 0755), also while a process
// runs the file there: they are written to a temporary file of a unique name
// beside it, flushed, and renamed over it in one step. A reader or a start
// sees the whole old file or the whole new one; when a step fails the
// temporary file goes and `path` is as it was. Processes running the old
// file keep running it.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the image into `dir` as the window twin, then as the console twin
// (on this system the two are the same bytes); stops at the first error.
Result<void> place_program_files(const std::filesystem::path& dir, std::string_view image);

// %LOCALAPPDATA%/Programs/tolvexan.
Result<std::filesystem::path> install_folder();

// The desktop launcher (the Start-menu entry of this system):
// $XDG_DATA_HOME/applications/tolvexan.desktop.
Result<std::filesystem::path> launcher_path();
// The launcher's text for the window twin at `target`.
Result<std::string> launcher_text(const std::filesystem::path& target);

// The Uninstall entry below HKEY_CURRENT_USER.
std::string uninstall_key_path();
struct UninstallValue {
  std::string name;
  bool is_number = false;
  std::string text;
  std::uint32_t number = 0;
};
std::vector<UninstallValue> uninstall_key_values(const std::filesystem::path& dir, std::string_view version_text,
                                                 std::uint32_t estimated_size);
Result<void> write_uninstall_key(const std::vector<UninstallValue>& values);

// What install and uninstall ask of the parts that run elsewhere (the login
// task, the service, the administrator steps); each answers success or why
// it could not.
struct InstallSteps {
  std::function<Result<void>(const std::filesystem::path& program, std::string_view subcommand,
                             const std::filesystem::path& dir)>
      run_elevated;
  std::function<Result<void>()> remove_login_task;
  std::function<Result<void>()> remove_service;

  static InstallSteps standard();
};

// The `install` command: both twins into the install folder, the launcher,
// the Uninstall entry, the firewall step. Answers the installed window twin.
Result<std::filesystem::path> install_for_user(const InstallSteps& steps = InstallSteps::standard());

// The `uninstall` command: ends what runs from the install, removes the
// launcher, the Uninstall entry, the settings and log folders and the
// program's own files in the running copy's folder (only when that folder is
// an installed copy: a loose copy's folder is left alone).
Result<void> uninstall_for_user(const InstallSteps& steps = InstallSteps::standard());

}  // namespace tolvexan::desktop
