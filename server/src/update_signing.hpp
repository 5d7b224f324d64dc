// `tolvexan-server update-key` and `tolvexan-server sign-update`: the update
// key pair and the signing of a manifest with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::server {

// Writes a new key file (mode 0600, never over an existing file); answers the
// public key as the program's build takes it (44 base64 characters).
Result<std::string> create_update_key(const std::filesystem::path& key_file);

// Signs the manifest file in place. With `program`, first sets the manifest's
// "build" from the program's own stamp (the updater installs only a file
// whose stamp is the announced build), "file", "sha256" and "size" from the
// file, and "version", when the manifest has none, from the stamp too; a
// manifest file that is missing is then made.
Result<std::string> sign_update(const std::filesystem::path& key_file, const std::filesystem::path& manifest,
                                const std::string& platform, const std::optional<std::filesystem::path>& program);

}  // namespace tolvexan::server
