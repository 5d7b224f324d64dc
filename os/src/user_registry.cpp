/*
 * Stores registry-like values as files under a folder for the current user id. A key path becomes
 * nested folders and a value a file in the last one, holding a type line and then the data.
 * Setting, reading and deleting resolve the key through the same function, so they agree on the
 * place and on which names are refused.
 */
#include "tolvexan/os/user_registry.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::os {

namespace {

namespace fs = std::filesystem;

// Key paths and value names are the program's own constants; a part that
// would leave the key's folder is refused all the same.
Result<fs::path> user_key_folder(const std::string& key_path) {
  fs::path p = system_root() / "users" / std::to_string(::getuid()) / "registry";
  std::string part;
  auto add = [&]() -> Result<void> {
    // Doubled, leading and trailing backslashes add nothing: "A\\B\" gives A/B.
    if (part.empty()) return {};
    if (part == "." || part == ".." || part.find('/') != std::string::npos) {
      return Error("not a registry key: " + key_path);
    }
    p /= part;
    part.clear();
    return {};
  };
  for (char c : key_path) {
    if (c == '\\') {
      TVX_CHECK(add());
    } else {
      part.push_back(c);
    }
  }
  // The last part has no backslash after it to trigger the call in the loop.
  TVX_CHECK(add());
  return p;
}

Result<fs::path> value_file(const std::string& key_path, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return Error("not a registry value name: " + name);
  }
  TVX_TRY(auto key, user_key_folder(key_path));
  return key / name;
}

}  // namespace

Result<void> user_registry_set(const std::string& key_path, const std::string& name, const UserRegistryValue& value) {
  TVX_TRY(auto file, value_file(key_path, name));
  std::string data;
  if (const auto* text = std::get_if<std::string>(&value)) {
    data = "REG_SZ\n" + *text;
  } else {
    // The number is written in decimal, so 7 is stored as "REG_DWORD\n7".
    data = "REG_DWORD\n" + std::to_string(std::get<std::uint32_t>(value));
  }
  return base::write_file_atomically(file, data).context("registry " + key_path + "\\" + name);
}

std::optional<UserRegistryValue> user_registry_get(const std::string& key_path, const std::string& name) {
  auto file = value_file(key_path, name);
  if (!file.ok()) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  const std::string data = all.str();
  // Only the first newline separates type from data, so a text with newlines of its own comes back
  // whole. An empty file has none and reads as no value.
  const auto eol = data.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  const std::string type = data.substr(0, eol);
  const std::string rest = data.substr(eol + 1);
  if (type == "REG_SZ") return UserRegistryValue(rest);
  if (type == "REG_DWORD") {
    try {
      std::size_t used = 0;
      unsigned long n = std::stoul(rest, &used);
      // stoul stops at the first character that is not a digit: "12x" uses 2 of 3 characters and
      // is refused. Text without a number makes it throw, which also ends as no value.
      if (used != rest.size() || n > UINT32_MAX) return std::nullopt;
      return UserRegistryValue(static_cast<std::uint32_t>(n));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool user_registry_delete_tree(const std::string& key_path) {
  auto key = user_key_folder(key_path);
  if (!key.ok()) return false;
  std::error_code ec;
  if (!fs::is_directory(*key, ec)) return false;
  // Takes the key's values and subkeys together. After an error the result is false, though part
  // of the tree may be gone already.
  fs::remove_all(*key, ec);
  return !ec;
}

}  // namespace tolvexan::os
