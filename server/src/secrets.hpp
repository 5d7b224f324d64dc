// Random codes and tokens, token hashing, base64 and the Ed25519 signing
// used by the update tools. Everything here runs on libsodium.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::server {

// Fails only when libsodium cannot start (no entropy source).
Result<void> init_crypto();

// 12 decimal digits, uniformly drawn.
std::string random_support_code();
// 8 characters from an alphabet without look-alikes (no 0/O, 1/I/L).
std::string random_link_code();
// An opaque credential: `prefix` then 43 base64url characters (256 bits).
std::string random_token(std::string_view prefix);
// A short opaque id: `prefix` then 22 base64url characters (128 bits).
std::string random_id(std::string_view prefix);

// The form in which a token is kept: lowercase hex SHA-256 of its bytes.
std::string hash_token(std::string_view token);
// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);
struct FileHash {
  std::string sha256;  // lowercase hex
  std::uint64_t size = 0;
};
// The same of a file's bytes, read a piece at a time (a program file is
// hundreds of megabytes in a sanitized build), and their count.
Result<FileHash> sha256_of_file(const std::filesystem::path& path);

// Standard base64 with padding; decoding insists on canonical padding.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// Ed25519 keys as the update tools keep them: the 32-byte seed is the
// private key, written as base64 text with a line feed.
struct UpdateKeyPair {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
};
UpdateKeyPair generate_update_key();
// Reads a key file's text (base64 of the 32-byte seed, white space around it ignored).
Result<UpdateKeyPair> parse_update_key(std::string_view file_text);
// 64-byte detached signature.
std::string sign_detached(const UpdateKeyPair& key, std::string_view message);
bool verify_detached(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace tolvexan::server
