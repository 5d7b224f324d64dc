/*
 * Reads the build number stamped into a program file and works out whether this process runs from
 * an installed copy. A file is loaded whole and searched for a text marker, and the decimal digits
 * behind it become the number. The installed folder comes from the kernel's link to the running
 * program instead. Whatever can't be found out gives an empty optional, without a reason.
 */
#include "desktop/program_files.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "desktop/build_info.hpp"

namespace tolvexan::desktop {

namespace {

// The UTF-16LE form of "(build ". It is assembled at run time from a volatile
// source so that the compiler cannot fold it into a constant: the image then
// holds these bytes only in the version stamp itself.
std::string build_needle() {
  static volatile const char word[] = "(build ";
  std::string needle;
  // The bound leaves out the terminating NUL, which would otherwise have to follow the space in
  // the image.
  for (std::size_t i = 0; i + 1 < sizeof word; ++i) {
    needle.push_back(word[i]);
    needle.push_back('\0');
  }
  return needle;
}

}  // namespace

std::optional<std::uint64_t> build_stamp_in_program(std::string_view image) {
  static const std::string needle = build_needle();
  auto found = std::search(image.begin(), image.end(),
                           std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  if (found == image.end()) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(found - image.begin()) + needle.size();
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // Each digit is a character byte and a zero byte: '4' 0 '2' 0 gives 4, then 42. The size check
  // comes first, so a stamp cut off by the end of the image is not read past.
  while (pos + 2 <= image.size() && image[pos + 1] == '\0' && image[pos] >= '0' && image[pos] <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(image[pos] - '0');
    // Tested before multiplying: 18446744073709551615 still fits, while one more gives no number
    // instead of wrapping round.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
    pos += 2;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> build_stamp_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string image(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(image.data(), static_cast<std::streamsize>(image.size()))) return std::nullopt;
  return build_stamp_in_program(image);
}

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
  // Both twins must be there as regular files; symlink_status doesn't follow links, so a linked
  // twin doesn't count.
  for (std::string_view name : {kWindowProgram, kConsoleProgram}) {
    auto status = std::filesystem::symlink_status(dir / name, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  }
  return InstalledCopy{BUILD_NUMBER, dir};
}

}  // namespace tolvexan::desktop
