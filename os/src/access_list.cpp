/*
 * Keeps a Windows-style access list for a path as a text record under the system root and runs
 * icacls-like commands against it. A command loads the current record, applies its arguments in
 * order to a copy in memory, and writes the copy back only once all of them parsed. Writing also
 * carries a list that grants nothing beyond system and administrators over to the real file's
 * owner and mode; other lists change the record alone.
 */
#include "tolvexan/os/access_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "base/atomic_file.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::os {

namespace fs = std::filesystem;

namespace {

fs::path acl_folder() { return system_root() / "acl"; }

fs::path acl_file(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // Two hex digits per byte keep slashes out of the name: "/a" becomes "2f61". Normalizing is
  // lexical, so "/a/./b" and "/a/b" share a record, while symbolic links are not resolved.
  for (unsigned char c : fs::absolute(path).lexically_normal().string()) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  // File names stop at 255 bytes: long paths keep their last part.
  if (name.size() > 250) name = name.substr(name.size() - 250);
  return acl_folder() / name;
}

bool grants_only_system_and_admins(const AccessList& list) {
  // An empty list must be ruled out here, since the loop below would accept it.
  if (list.inherits || list.entries.empty()) return false;
  for (const auto& e : list.entries) {
    if (e.sid != kSidSystem && e.sid != kSidAdministrators) return false;
  }
  return true;
}

}  // namespace

Result<AccessList> read_access_list(const fs::path& path) {
  AccessList list;
  std::ifstream in(acl_file(path));
  // A path without a record gets the default list, not an error.
  if (!in) return list;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "inherit=no") {
      list.inherits = false;
    } else if (line == "inherit=yes") {
      list.inherits = true;
    } else if (line.rfind("grant=", 0) == 0) {
      // 6 is the length of "grant=". For "grant=S-1-5-18:F" the colon is at 14, giving the sid
      // "S-1-5-18" and the rights "F".
      auto colon = line.find(':', 6);
      if (colon == std::string::npos) return Error(acl_file(path).string() + ": a damaged entry");
      list.entries.push_back(AccessEntry{line.substr(6, colon - 6), line.substr(colon + 1)});
    }
  }
  return list;
}

Result<void> write_access_list(const fs::path& path, const AccessList& list) {
  std::string text = list.inherits ? "inherit=yes\n" : "inherit=no\n";
  for (const auto& e : list.entries) text += "grant=" + e.sid + ":" + e.rights + "\n";
  TVX_CHECK(base::write_file_atomically(acl_file(path), text));
  if (grants_only_system_and_admins(list)) {
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    // Without root a failed chown is tolerated and the mode is still tightened; as root it is an
    // error.
    if (::chown(path.c_str(), 0, 0) != 0 && geteuid() == 0) return Error::from_errno(errno, path.string());
    if (::chmod(path.c_str(), folder ? 0700 : 0600) != 0) return Error::from_errno(errno, path.string());
  }
  return {};
}

ToolRun run_icacls(const std::vector<std::string>& args) {
  if (args.empty()) return ToolRun{2, "No file specified."};
  {
    // A line "icacls" in this file makes the run fail before the path is looked at.
    std::ifstream fail(acl_folder() / "fail");
    std::string line;
    while (std::getline(fail, line)) {
      if (line == "icacls") return ToolRun{1, args[0] + ": Access is denied.\nSuccessfully processed 0 files; Failed processing 1 files"};
    }
  }
  const fs::path path = args[0];
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return ToolRun{2, args[0] + ": The system cannot find the file specified.\nSuccessfully processed 0 files; Failed processing 1 files"};
  }
  auto current = read_access_list(path);
  if (!current.ok()) return ToolRun{1, current.error().to_string()};
  AccessList list = std::move(*current);
  bool replace = false;
  bool granting = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/inheritance:r") {
      list.inherits = false;
      granting = false;
    } else if (a == "/inheritance:e") {
      list.inherits = true;
      granting = false;
    } else if (a == "/grant:r" || a == "/grant") {
      replace = a == "/grant:r";
      granting = true;
    } else if (granting && a.size() > 1 && a[0] == '*' && a.find(':') != std::string::npos) {
      auto colon = a.find(':');
      AccessEntry entry{a.substr(1, colon - 1), a.substr(colon + 1)};
      if (entry.sid.empty() || entry.rights.empty()) return ToolRun{1, "Invalid parameter \"" + a + "\""};
      // With /grant:r the new entry replaces earlier ones of its sid, even from the same command;
      // plain /grant adds beside them.
      if (replace) std::erase_if(list.entries, [&](const AccessEntry& e) { return e.sid == entry.sid; });
      list.entries.push_back(std::move(entry));
    } else {
      return ToolRun{1, "Invalid parameter \"" + a + "\""};
    }
  }
  auto written = write_access_list(path, list);
  if (!written.ok()) return ToolRun{1, args[0] + ": " + written.error().to_string()};
  return ToolRun{0, "processed file: " + args[0] + "\nSuccessfully processed 1 files; Failed processing 0 files"};
}

}  // namespace tolvexan::os
