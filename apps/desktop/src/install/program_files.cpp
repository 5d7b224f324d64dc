#include "desktop/install/program_files.hpp"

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
  while (pos + 2 <= image.size() && image[pos + 1] == '\0' && image[pos] >= '0' && image[pos] <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(image[pos] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
    pos += 2;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> build_stamp_of_file(const std::filesystem::path& file) {
  // Read piece by piece up to the first stamp: a program file is tens or
  // hundreds of megabytes, and the stamp usually lies well before its end.
  // Each window keeps the last bytes of the one before it, so a stamp that
  // straddles two reads is found as in the whole image.
  static const std::size_t needle_size = build_needle().size();
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kDigitRoom = 2 * 21;  // more digits than 64 bits hold
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string window;
  std::string piece(kPiece, '\0');
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return std::nullopt;
    window.append(piece, 0, got);
    const bool at_end = got < piece.size();
    auto needle = build_needle();
    auto found = window.find(needle);
    if (found != std::string::npos) {
      // Enough of what follows for the digits, unless the file ends first.
      while (!at_end && window.size() < found + needle_size + kDigitRoom) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto more = static_cast<std::size_t>(in.gcount());
        if (in.bad()) return std::nullopt;
        window.append(piece, 0, more);
        if (more < piece.size()) break;
      }
      return build_stamp_in_program(std::string_view(window).substr(found));
    }
    if (at_end) return std::nullopt;
    window.erase(0, window.size() - std::min(window.size(), needle_size - 1));
  }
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
  for (std::string_view name : {kWindowProgram, kConsoleProgram}) {
    auto status = std::filesystem::symlink_status(dir / name, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  }
  return InstalledCopy{BUILD_NUMBER, dir};
}

}  // namespace tolvexan::desktop
