// Replacing a file that other processes may read at any moment: readers see
// the whole old content or the whole new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::base {

enum class FileAccess {
  usual,       // the process's umask decides (0666 before it)
  owner_only,  // 0600, in 0700 folders where they are made: the file holds a secret such as a token
};

// Writes `bytes` to "{path}.{pid}-{n}.tmp" beside the target (n from a
// process-wide counter, so concurrent writers never share a temporary file),
// flushes it to disk, and renames it over `path`. The folder chain is created
// first (owner-only folders for an owner-only file; existing ones are left
// alone). A path without a parent folder fails with "{path}: no directory";
// any other failing step answers that step's system error text unchanged,
// removes the temporary file and leaves the target as it was. Blocking.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FileAccess access = FileAccess::usual);

// Writes all of `bytes` to `fd`, again after an interrupted call; the system's
// error otherwise. Blocking.
Result<void> write_all(int fd, std::string_view bytes);

// The temporary path that the write numbered `counter` of process `pid` uses.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::uint64_t pid, std::uint64_t counter);

}  // namespace tolvexan::base
