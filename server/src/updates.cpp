/*
 * Answers the manifest of a platform and opens program files, both from one optional folder, and
 * builds the text that signatures cover. Names from a request are checked against a short list of
 * characters before they become part of a path. A missing folder, a refused name and a missing
 * file give the caller the same answer.
 */
#include "server/updates.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace tolvexan::server {

namespace fs = std::filesystem;

HttpReply update_manifest(const std::optional<fs::path>& dir, const std::string& platform,
                          const std::function<std::string(const std::string&)>& error_body) {
  // Lower-case letters and digits only, so the name can't hold a slash or a dot: "linux64" passes,
  // "../x" does not.
  bool plain = !platform.empty() && platform.size() <= 32;
  for (char c : platform) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!dir || !plain) return {404, "application/json", error_body("no update for this platform")};
  const fs::path path = *dir / (platform + ".json");
  std::error_code ec;
  // symlink_status doesn't follow links, so a symbolic link is refused even if it leads to a
  // regular file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {404, "application/json", error_body("no update for this platform")};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return {500, "application/json", error_body("the manifest can't be read")};
  return {200, "application/json", text.str()};
}

bool is_download_name(std::string_view name) {
  // Refusing a leading dot shuts out "." and ".." as well as hidden files.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

std::optional<boost::beast::http::file_body::value_type> open_download(const std::optional<fs::path>& dir,
                                                                       const std::string& name) {
  if (!dir || !is_download_name(name)) return std::nullopt;
  const fs::path path = *dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  boost::beast::http::file_body::value_type body;
  boost::beast::error_code bec;
  body.open(path.c_str(), boost::beast::file_mode::scan, bec);
  if (bec) return std::nullopt;
  return body;
}

std::string update_signed_text(std::string_view platform, std::string_view version, std::uint64_t build,
                               std::string_view file, std::string_view sha256, std::uint64_t size) {
  // Signer and verifier must build this text byte for byte alike, so the order of the fields and
  // the last newline are part of the format.
  return fmt::format("tolvexan update\n{}\n{}\n{}\n{}\n{}\n{}\n", platform, version, build, file, sha256, size);
}

}  // namespace tolvexan::server
