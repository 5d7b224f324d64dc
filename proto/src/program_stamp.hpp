// The version stamp that every build of the program carries in its image,
// "<version> (build <number>)" in UTF-16LE: what the updater reads from a
// download and from an installed copy, and what signing an update reads from
// the program file that it announces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvexan::proto {

struct ProgramStamp {
  std::string version;  // the ASCII word before " (build ", empty when there is none
  std::uint64_t build = 0;
};

// The stamp at the first UTF-16LE "(build " in a program image: the decimal
// digits after it, read as 2-byte little-endian units. None when there is no
// such text, no digit follows it, or the number exceeds 64 bits.
std::optional<ProgramStamp> program_stamp_in(std::string_view image);
std::optional<std::uint64_t> build_stamp_in_program(std::string_view image);

// The same of a program file, read piece by piece up to the stamp; none when
// the file cannot be read or holds none.
std::optional<ProgramStamp> program_stamp_of_file(const std::filesystem::path& file);
std::optional<std::uint64_t> build_stamp_of_file(const std::filesystem::path& file);

}  // namespace tolvexan::proto
