// What the server keeps across restarts: accounts, their computers and the
// app sign-ins. Tokens are kept only as hashes. The file is rewritten
// whole, atomically (a temporary file beside it, flushed, then renamed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::server {

struct Account {
  std::string email;
  std::string name;
};

struct DeviceRecord {
  std::string id;
  std::string owner;  // account e-mail
  std::string name;
  std::string os;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::string token_hash;
};

struct AppSignIn {
  std::string token_hash;
  std::string email;
  std::string computer;  // the name the app gave when it signed in
  std::int64_t created_at = 0;
};

struct StoreData {
  std::map<std::string, Account> accounts;       // by e-mail
  std::map<std::string, DeviceRecord> devices;   // by id
  std::map<std::string, AppSignIn> apps;         // by token hash

  bool operator==(const StoreData&) const;
};

// The text of the state file, and its reading. A file that does not read
// is an error naming the line; nothing of it is taken.
std::string encode_store(const StoreData& data);
Result<StoreData> decode_store(std::string_view text);

// Reads the file; a missing file is an empty store.
Result<StoreData> load_store(const std::filesystem::path& path);
// Writes "{path}.{pid}-{n}.tmp", flushes it to disk and renames it over the file.
Result<void> save_store(const std::filesystem::path& path, const StoreData& data);
// Makes the folders of the file that are missing (for this user only) and
// tries a file in its folder, so that a state that could never be saved is
// found at start, not at the first change.
Result<void> prepare_store_folder(const std::filesystem::path& path);

}  // namespace tolvexan::server
