// The signed self-update: the manifest that the service offers, proof that it
// was signed with the update key built into this program, and the download
// that is checked against it before it replaces the installed program files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/runtime.hpp"
#include "proto/rest.hpp"

namespace tolvexan::desktop {

// The word that names this program's platform in the update service's
// addresses and in the signed text.
inline constexpr std::string_view kUpdatePlatform = "windows";

struct UpdateOffer {
  proto::UpdateManifest manifest;  // verified
  // The install folder's window twin already carries this build or a newer
  // one (another process installed it): only a restart is missing.
  bool already_installed = false;
};

// The public update key as built in, white space removed (44 base64
// characters; empty in a release build that was given no key).
std::string update_public_key();

// "tolvexan update\n{platform}\n{version}\n{build}\n{file}\n{sha256}\n{size}\n"
std::string update_signed_text(std::string_view platform, const proto::UpdateManifest& manifest);

// Success only when manifest.signature is an Ed25519 signature of the signed
// text under the key. Errors: "the update isn't signed", the base64 decoder's
// error, "the update isn't signed with our update key".
Result<void> verify_manifest_signature(std::string_view platform, const proto::UpdateManifest& manifest,
                                       std::string_view key_text);

// The client of every update request: our user agent, 600 s per request.
Result<base::net::HttpClient> update_http_client(std::size_t max_body_bytes = 16u << 20, bool count_past_limit = false);

// The error of a reply whose status is 400 to 599: it names the status and
// the address.
Error http_status_error(const base::net::HttpReply& reply, std::string_view url);

// Asks the service whether a build newer than `current_build` exists for
// this platform. None: nothing newer (or a 404). `dir` is the install folder,
// whose window twin tells whether the offer is installed already.
base::Task<Result<std::optional<UpdateOffer>>> check_for_update(std::string server, std::filesystem::path dir,
                                                               std::uint64_t current_build);

// "tolvexan-" ... ".exe", no slash or backslash anywhere.
bool is_update_file_name(std::string_view name);

// The image is the build the manifest announces: its length, its SHA-256
// (lowercase hex) and its build stamp, checked in that order.
Result<void> check_download(std::string_view image, const proto::UpdateManifest& manifest);

// Downloads the manifest's file, checks it and writes it over both program
// files in `dir`. Nothing reaches `dir` before every check has passed.
base::Task<Result<void>> download_and_install_update(std::string server, proto::UpdateManifest manifest,
                                                     std::filesystem::path dir);

// The `update` command.
Result<void> run_update_command(const std::string& server);

}  // namespace tolvexan::desktop
