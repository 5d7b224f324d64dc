// The emulated access lists of files and folders, and the `icacls` command
// line that sets them. A list is kept under the system root in
// acl/<hex of the path>: "inherit=yes|no", then one "grant=<sid>:<rights>" a
// line. Setting a list that grants only SYSTEM (S-1-5-18) and the
// Administrators (S-1-5-32-544) also does the real thing: the path becomes
// root's, mode 0700 for a folder and 0600 for a file, so that no user reads
// it. acl/fail holds "icacls" when the tool is to fail.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/os/firewall.hpp"

namespace tolvexan::os {

inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";

struct AccessEntry {
  std::string sid;
  std::string rights;  // as icacls writes them, e.g. "(OI)(CI)F"
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct AccessList {
  bool inherits = true;
  std::vector<AccessEntry> entries;
  friend bool operator==(const AccessList&, const AccessList&) = default;
};

// The recorded list of `path`; a path never set answers an inheriting, empty
// list.
Result<AccessList> read_access_list(const std::filesystem::path& path);
Result<void> write_access_list(const std::filesystem::path& path, const AccessList& list);

// `icacls PATH` with "/inheritance:r|e", "/grant:r" (the following entries
// replace the grants of the same SIDs) or "/grant", and entries
// "*SID:RIGHTS". The path must exist. Exit code 0 and "processed file: PATH"
// on success; else 1 or 2 and the reason.
ToolRun run_icacls(const std::vector<std::string>& args);

}  // namespace tolvexan::os
