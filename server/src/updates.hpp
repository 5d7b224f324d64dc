// The update folder (--updates DIR): "{platform}.json" holds the manifest
// that GET /api/updates/{platform} answers, and the program files beside
// it are served by GET /download/{file}. Also the signing of manifests.
#pragma once

#include <boost/beast/http/file_body.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/http_server.hpp"

namespace tolvexan::server {

HttpReply update_manifest(const std::optional<std::filesystem::path>& dir, const std::string& platform,
                          const std::function<std::string(const std::string&)>& error_body);

// A plain file name of the folder (letters, digits, ".", "-", "_"; no
// leading "."), opened for reading; nothing for any other name.
bool is_download_name(std::string_view name);
std::optional<boost::beast::http::file_body::value_type> open_download(
    const std::optional<std::filesystem::path>& dir, const std::string& name);

// The text that an update signature covers.
std::string update_signed_text(std::string_view platform, std::string_view version, std::uint64_t build,
                               std::string_view file, std::string_view sha256, std::uint64_t size);

}  // namespace tolvexan::server
