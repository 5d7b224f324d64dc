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

// The modes below are the ones given, whatever the process's umask: a
// permissive one (000) never opens what the program makes to other users,
// and a narrow one never shuts out readers that a file is meant for.
enum class FileAccess {
  usual,       // 0644, in 0755 folders where they are made: anyone reads, only the owner writes
  owner_only,  // 0600, in 0700 folders where they are made: the file holds a secret such as a token
};

inline constexpr unsigned file_mode(FileAccess access) { return access == FileAccess::owner_only ? 0600 : 0644; }
inline constexpr unsigned folder_mode(FileAccess access) { return access == FileAccess::owner_only ? 0700 : 0755; }

// Creates every missing folder of the chain with folder_mode(access);
// folders that exist are left as they are (a user's own, ~/.config say,
// keeps its mode). The system's error text when a part is missing and
// cannot be made, or is not a folder.
Result<void> make_folders(const std::filesystem::path& folder, FileAccess access);

// A folder that is the program's own (its data folder): its chain is made
// as make_folders(owner_only) does, and the folder itself, when it exists
// already as this user's and is open to others (made by an older build
// under a permissive umask), is narrowed to 0700. A link or anything but a
// folder in its place fails ("not a folder of this user"), as does a folder
// of another user's.
Result<void> make_own_folder(const std::filesystem::path& folder);

inline constexpr std::string_view kAnotherUsersFile = "it is another user's file";

// Opens the file at `path` where another user may have put something of his
// own in its place (a log, a pid file in a folder open to others): a link as
// its last part is not followed, a FIFO is not waited on, and anything but a
// plain file is refused ("not a regular file", a link the system's "Too many
// levels of symbolic links"), as is an existing file that is not this
// user's (kAnotherUsersFile): its owner would read what is written, or have
// written what is read. `flags` are open(2)'s (O_CREAT creates it with
// exactly `mode`); an existing file that is open wider than `mode` is
// narrowed to it. The descriptor (close-on-exec, blocking) or the system's
// error text.
Result<int> open_plain_file(const std::filesystem::path& path, int flags, unsigned mode);

// Appends `text` to the plain file at `path` (made file_mode(access) in
// folders made as make_folders does), as open_plain_file opens it.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view text,
                            FileAccess access = FileAccess::usual);

// Writes `bytes` to "{path}.{pid}-{n}.tmp" beside the target (n from a
// process-wide counter, so concurrent writers never share a temporary file),
// flushes it to disk, and renames it over `path`, with file_mode(access).
// The folder chain is created first, as make_folders does. A path without a parent folder fails with "{path}: no directory";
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
