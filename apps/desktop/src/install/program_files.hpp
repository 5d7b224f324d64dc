// The program's files: the names of its two twins, the build stamp inside a
// program file, and whether the running copy is an installed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvexan::desktop {

// One program serves both roles; an installed copy holds it twice under these
// names (the window twin and the console twin, byte for byte the same on Linux).
inline constexpr std::string_view kWindowProgram = "tolvexanw";
inline constexpr std::string_view kConsoleProgram = "tolvexan";

// The number after the first UTF-16LE "(build " in a program image: its
// decimal digits, read as 2-byte little-endian units. None when there is no
// such text, no digit follows it, or the number exceeds 64 bits.
std::optional<std::uint64_t> build_stamp_in_program(std::string_view image);

// The build stamp of a program file; none when it cannot be read or holds none.
std::optional<std::uint64_t> build_stamp_of_file(const std::filesystem::path& file);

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
