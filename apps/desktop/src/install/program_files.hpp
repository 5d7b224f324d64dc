// The program's files: the names of its two twins, the build stamp inside a
// program file, and whether the running copy is an installed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/program_stamp.hpp"

namespace tolvexan::desktop {

// One program serves both roles; an installed copy holds it twice under these
// names (the window twin and the console twin, byte for byte the same on Linux).
inline constexpr std::string_view kWindowProgram = "tolvexanw";
inline constexpr std::string_view kConsoleProgram = "tolvexan";

// The build stamp in a program image or file (see proto/program_stamp.hpp).
using proto::build_stamp_in_program;
using proto::build_stamp_of_file;

// The build stamp of the window twin in an install folder.
std::optional<std::uint64_t> installed_build(const std::filesystem::path& dir);

// The file of the running program.
std::optional<std::filesystem::path> running_program();

struct InstalledCopy {
  std::uint64_t build = 0;
  std::filesystem::path dir;  // canonical
};

// The running copy's folder and build when both twins lie there as plain
// files (an installed copy); none for a development build or a loose copy.
std::optional<InstalledCopy> installed_dir();

}  // namespace tolvexan::desktop
