/*
 * Makes the key pair for updates and signs manifests with it. create_update_key stores the seed as
 * a base64 line, and sign_update reads it back, completes the manifest from the program file if
 * one is given, signs the text built by update_signed_text and writes the manifest out. Both
 * answer the public key in base64, so the caller can compare it with the one built into the
 * program.
 */
#include "server/update_signing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "proto/program_stamp.hpp"
#include "proto/rest.hpp"
#include "server/secrets.hpp"
#include "server/store.hpp"
#include "server/updates.hpp"

namespace tolvexan::server {

namespace {

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::from_errno(errno).context(path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read failed").context(path.string());
  return text.str();
}

}  // namespace

Result<std::string> create_update_key(const std::filesystem::path& key_file) {
  TVX_CHECK(init_crypto());
  UpdateKeyPair key = generate_update_key();
  const std::string text = base64_encode(key.seed) + "\n";
  // O_EXCL makes the open fail if the file exists, so an old key is never overwritten. The mode
  // keeps the seed from other users from the moment the file appears.
  int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    const std::filesystem::path folder = key_file.parent_path();
    std::error_code ec;
    // ENOENT alone would seem to say that the key file is missing, though it is about to be made.
    // The message names the missing folder instead.
    if (err == ENOENT && !folder.empty() && !std::filesystem::exists(folder, ec)) {
      return Error("its folder " + folder.string() + " does not exist").context(key_file.string());
    }
    return Error::from_errno(err).context(key_file.string());
  }
  // A short write counts as a failure, because part of a seed is no key. The fsync runs whether or
  // not the write succeeded, and either failure makes the result an error.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) return Error("write failed").context(key_file.string());
  return base64_encode(key.public_key);
}

Result<std::string> sign_update(const std::filesystem::path& key_file, const std::filesystem::path& manifest_path,
                                const std::string& platform, const std::optional<std::filesystem::path>& program) {
  TVX_CHECK(init_crypto());
  TVX_TRY(auto key_text, read_file(key_file));
  TVX_TRY(auto key, parse_update_key(key_text).context(key_file.string()));
  proto::UpdateManifest manifest;
  std::error_code missing;
  if (program && !std::filesystem::exists(manifest_path, missing)) {
    // Made whole from the program file below.
  } else {
    // A manifest that exists is read even when a program is given, so that the fields not set
    // below, and its version, are kept.
    auto manifest_text = read_file(manifest_path);
    if (!manifest_text.ok() && !program) {
      return std::move(manifest_text).error().context(
          "no manifest to sign (--program makes one from the program file)");
    }
    TVX_TRY(auto text, std::move(manifest_text));
    TVX_TRY(auto read, proto::UpdateManifest::from_json(text).context(manifest_path.string()));
    manifest = std::move(read);
  }
  if (program) {
    auto stamp = proto::program_stamp_of_file(*program);
    if (!stamp) {
      // No stamp can also mean no file, so the two cases get different messages.
      if (!std::filesystem::exists(*program, missing)) return Error::from_errno(ENOENT).context(program->string());
      return Error("no build stamp in it: not a build of the program").context(program->string());
    }
    TVX_TRY(auto facts, sha256_of_file(*program));
    if (manifest.version.empty()) manifest.version = stamp->version;  // a text to show: the manifest's stands
    manifest.build = stamp->build;
    // Only the last part of the path is kept, as downloads are asked for by plain name:
    // "out/app.exe" becomes "app.exe".
    manifest.file = program->filename().string();
    manifest.sha256 = std::move(facts.sha256);
    manifest.size = facts.size;
  }
  // The same test that open_download applies, so a name it would refuse to serve is never signed.
  if (!is_download_name(manifest.file)) return Error("the manifest's file is not a plain file name: " + manifest.file);
  // Runs after every field has its final value. A later change to any of these fields would no
  // longer match the signature. The platform goes into the signed text but is not set in the
  // manifest here.
  const std::string text = update_signed_text(platform, manifest.version, manifest.build, manifest.file,
                                              manifest.sha256, manifest.size);
  manifest.signature = base64_encode(sign_detached(key, text));
  // Served to every copy that updates, and signed: readable by all, written
  // by its owner alone, whatever the umask.
  TVX_CHECK(base::write_file_atomically(manifest_path, manifest.to_json()).context(manifest_path.string()));
  return base64_encode(key.public_key);
}

}  // namespace tolvexan::server
