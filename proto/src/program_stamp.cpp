#include "proto/program_stamp.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

namespace tolvexan::proto {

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

bool is_version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

// The stamp whose needle begins at `at` of `image`.
std::optional<ProgramStamp> stamp_at(std::string_view image, std::size_t at, std::size_t needle_size) {
  ProgramStamp stamp;
  std::size_t pos = at + needle_size;
  std::size_t digits = 0;
  while (pos + 2 <= image.size() && image[pos + 1] == '\0' && image[pos] >= '0' && image[pos] <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(image[pos] - '0');
    if (stamp.build > (UINT64_MAX - digit) / 10) return std::nullopt;
    stamp.build = stamp.build * 10 + digit;
    ++digits;
    pos += 2;
  }
  if (digits == 0) return std::nullopt;
  // The version: the units before the space before the needle.
  std::size_t begin = at;
  if (begin >= 2 && image[begin - 2] == ' ' && image[begin - 1] == '\0') {
    begin -= 2;
    const std::size_t end = begin;
    while (begin >= 2 && image[begin - 1] == '\0' && is_version_char(image[begin - 2])) begin -= 2;
    for (std::size_t i = begin; i < end; i += 2) stamp.version.push_back(image[i]);
  }
  return stamp;
}

}  // namespace

std::optional<ProgramStamp> program_stamp_in(std::string_view image) {
  static const std::string needle = build_needle();
  auto found = std::search(image.begin(), image.end(),
                           std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  if (found == image.end()) return std::nullopt;
  return stamp_at(image, static_cast<std::size_t>(found - image.begin()), needle.size());
}

std::optional<std::uint64_t> build_stamp_in_program(std::string_view image) {
  auto stamp = program_stamp_in(image);
  if (!stamp) return std::nullopt;
  return stamp->build;
}

std::optional<ProgramStamp> program_stamp_of_file(const std::filesystem::path& file) {
  // Read piece by piece up to the first stamp: a program file is tens or
  // hundreds of megabytes, and the stamp usually lies well before its end.
  // Each window keeps the last bytes of the one before it, so a stamp that
  // straddles two reads, its version included, is found as in the whole image.
  static const std::size_t needle_size = build_needle().size();
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kDigitRoom = 2 * 21;    // more digits than 64 bits hold
  constexpr std::size_t kVersionRoom = 2 * 64;  // the version before the needle
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string window;
  std::string piece(kPiece, '\0');
  const std::string needle = build_needle();
  std::size_t searched = 0;  // where the window's search goes on from
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return std::nullopt;
    window.append(piece, 0, got);
    const bool at_end = got < piece.size();
    auto found = window.find(needle, searched);
    if (found != std::string::npos) {
      // Enough of what follows for the digits, unless the file ends first.
      while (!at_end && window.size() < found + needle_size + kDigitRoom) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto more = static_cast<std::size_t>(in.gcount());
        if (in.bad()) return std::nullopt;
        window.append(piece, 0, more);
        if (more < piece.size()) break;
      }
      return stamp_at(window, found, needle_size);
    }
    if (at_end) return std::nullopt;
    const std::size_t keep = std::min(window.size(), needle_size - 1 + kVersionRoom);
    window.erase(0, window.size() - keep);
    searched = keep - std::min(keep, needle_size - 1);
  }
}

std::optional<std::uint64_t> build_stamp_of_file(const std::filesystem::path& file) {
  auto stamp = program_stamp_of_file(file);
  if (!stamp) return std::nullopt;
  return stamp->build;
}

}  // namespace tolvexan::proto
