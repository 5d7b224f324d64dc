// The emulated registry of the current user (HKEY_CURRENT_USER). Its keys
// are folders under the system root (TOLVEXAN_SYSTEM_ROOT; a temporary folder
// in tests):
//   users/<uid>/registry/<key path>/<value name>
// the key path's backslashes as folder separators; each value a file whose
// first line is its type ("REG_SZ" or "REG_DWORD") and whose rest is its data
// (the text, or the number in decimal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace tolvexan::os {

using UserRegistryValue = std::variant<std::string, std::uint32_t>;

// Creates the key when missing and writes one value; an existing value of
// that name is replaced whole.
Result<void> user_registry_set(const std::string& key_path, const std::string& name, const UserRegistryValue& value);
std::optional<UserRegistryValue> user_registry_get(const std::string& key_path, const std::string& name);
// Deletes the key with its values and subkeys; true when it existed.
bool user_registry_delete_tree(const std::string& key_path);

}  // namespace tolvexan::os
