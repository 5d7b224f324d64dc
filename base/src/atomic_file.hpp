// Replacing a file that other processes may read at any moment: readers see
// the whole old content or the whole new one, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The most that a settings or state file of the program may hold.
inline constexpr std::size_t kSmallFileLimit = std::size_t{1} << 20;

// The whole content of the regular file at `path`, of at most `limit` bytes;
// nothing when it does not exist. Links are followed, but what they lead to
// must be a regular file: a FIFO, a device or a folder is refused without
// being waited on or read ("not a regular file"; a folder gives the
// system's "Is a directory"), and a longer file is
// refused ("larger than 1 MiB") rather than read to its end. Other errors are
// the system's text alone: callers add the path. Blocking.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t limit = kSmallFileLimit);

// Reads `fd` to its end, refusing more than `limit` bytes as read_small_file
// does; for a descriptor already opened and checked as a regular file.
Result<std::string> read_all(int fd, std::size_t limit = kSmallFileLimit);

// The temporary path that the write numbered `counter` of process `pid` uses.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::uint64_t pid, std::uint64_t counter);

}  // namespace tolvexan::base
