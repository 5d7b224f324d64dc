/*
 * Makes random codes and tokens, hashes text and files, converts base64 and signs with Ed25519,
 * with libsodium doing the cryptography. init_crypto has to succeed before the other functions are
 * used. Tokens and ids share random_base64url, and the text and file hashes share to_hex. A key
 * pair holds just the seed and the public key; the functions that need the secret key expand it
 * from the seed and wipe it afterwards.
 */
#include "server/secrets.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

namespace tolvexan::server {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 0x3F gives 3 and then f.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string random_base64url(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // The length libsodium reports includes the terminating NUL: 32 bytes become 43 characters, so
  // 44 here. The resize below cuts the NUL off.
  std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  // Whoever has the raw bytes has the token, so they are wiped before the buffer is freed.
  sodium_memzero(raw.data(), raw.size());
  return out;
}

}  // namespace

Result<void> init_crypto() {
  // A return of 1 means that libsodium was already started, so a second call succeeds too.
  if (sodium_init() < 0) return Error("libsodium could not start");
  return {};
}

std::string random_support_code() {
  std::string code;
  // randombytes_uniform avoids the bias of a plain modulo. Leading zeros can occur, so the code
  // has to stay text.
  for (int i = 0; i < 12; ++i) code.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  return code;
}

std::string random_link_code() {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  std::string code;
  for (int i = 0; i < 8; ++i)
    code.push_back(kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))]);
  return code;
}

std::string random_token(std::string_view prefix) { return std::string(prefix) + random_base64url(32); }

std::string random_id(std::string_view prefix) { return std::string(prefix) + random_base64url(16); }

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest.data(), digest.size());
}

// Hash and size are taken from the same reads, so they agree with each other even if the file
// grows meanwhile.
Result<FileHash> sha256_of_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context(path.string());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  FileHash hash;
  std::string piece(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    // A signal can interrupt read before data arrives; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      Error error = Error::from_errno(errno).context(path.string());
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              static_cast<unsigned long long>(n));
    hash.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  hash.sha256 = to_hex(digest.data(), digest.size());
  return hash;
}

std::string hash_token(std::string_view token) { return sha256_hex(token); }

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Room enough for the result: 44 characters give 44 / 4 * 3 + 3 = 36 bytes where 32 are needed,
  // and len then tells the real length. The + 3 covers a last group of fewer than four.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium does not fail on trailing characters but reports where it
  // stopped, so end is compared with the end of the text to refuse them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error("invalid base64 text");
  out.resize(len);
  return out;
}

UpdateKeyPair generate_update_key() {
  UpdateKeyPair key{std::string(crypto_sign_SEEDBYTES, '\0'), std::string(crypto_sign_PUBLICKEYBYTES, '\0')};
  randombytes_buf(key.seed.data(), key.seed.size());
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()), secret.data(),
                           reinterpret_cast<const unsigned char*>(key.seed.data()));
  sodium_memzero(secret.data(), secret.size());
  return key;
}

// White space is cut here because base64_decode refuses it, the line feed at the end of a key file
// included. Empty text decodes to nothing and fails the length check.
Result<UpdateKeyPair> parse_update_key(std::string_view file_text) {
  while (!file_text.empty() && std::isspace(static_cast<unsigned char>(file_text.front()))) file_text.remove_prefix(1);
  while (!file_text.empty() && std::isspace(static_cast<unsigned char>(file_text.back()))) file_text.remove_suffix(1);
  auto seed = base64_decode(file_text);
  if (!seed.ok() || seed->size() != crypto_sign_SEEDBYTES)
    return Error("the key file must hold the base64 text of a 32-byte Ed25519 seed");
  UpdateKeyPair key{std::move(*seed), std::string(crypto_sign_PUBLICKEYBYTES, '\0')};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()), secret.data(),
                           reinterpret_cast<const unsigned char*>(key.seed.data()));
  sodium_memzero(secret.data(), secret.size());
  return key;
}

// key.public_key is not read: the pair is expanded again from the seed, which must hold the 32
// bytes that both makers of UpdateKeyPair give it.
std::string sign_detached(const UpdateKeyPair& key, std::string_view message) {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
  crypto_sign_seed_keypair(pub.data(), secret.data(), reinterpret_cast<const unsigned char*>(key.seed.data()));
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return sig;
}

bool verify_detached(std::string_view public_key, std::string_view signature, std::string_view message) {
  // libsodium gets bare pointers and reads fixed lengths, so the sizes are checked first; a wrong
  // size counts as a failed verification.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace tolvexan::server
