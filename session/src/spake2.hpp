// SPAKE2 over the prime-order group of Ed25519, asymmetric form (side A
// blinds with M, side B with N), as the PIN proof uses it. The fixed points,
// the password-to-scalar step and the transcript are those of the published
// python-spake2 construction, so either side interoperates with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::session {

// Overwrites memory in a way the compiler does not optimise away.
void secure_wipe(void* data, std::size_t size);

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Overwrites the text's bytes (its whole capacity) and empties it.
void wipe_text(std::string& text);

// A text secret (a pin_key): wiped when it goes away.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    wipe_text(other.text_);
  }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe_text(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe_text(text_);
      text_ = std::move(other.text_);
      wipe_text(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe_text(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

using SessionKey = SecretBytes<32>;

// One side byte ("A" or "B") and a compressed Ed25519 point.
inline constexpr std::size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

enum class Spake2Side : std::uint8_t { a = 'A', b = 'B' };

// HKDF-SHA256 (extract then expand); an empty salt stands for 32 zero bytes.
// `length` is at most 255 * 32.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> info, std::size_t length);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);

// The password scalar w, 32 bytes little-endian, reduced modulo the group order.
SecretBytes<32> spake2_password_scalar(std::string_view password);
// The blinding points M (side A) and N (side B), compressed.
const std::array<std::uint8_t, 32>& spake2_point_m();
const std::array<std::uint8_t, 32>& spake2_point_n();

class Spake2 {
 public:
  // Draws the secret scalar from the system's secure random source.
  static Spake2 start(Spake2Side side, std::string_view password, std::string_view identity_a,
                      std::string_view identity_b);
  // The same with the 64 random bytes given (read as one big-endian number,
  // as the reference construction reads its entropy); for known answers.
  static Spake2 start_with_entropy(Spake2Side side, std::string_view password,
                                   std::string_view identity_a, std::string_view identity_b,
                                   std::span<const std::uint8_t, 64> entropy);

  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  Spake2Side side() const { return side_; }
  // The outbound message: side byte then our blinded point.
  const Spake2Message& message() const { return message_; }

  // Checks the peer's message (33 bytes, the other side's byte, a valid
  // point of the prime-order group) and derives the session key. The state
  // is spent afterwards, whatever the outcome.
  base::Result<SessionKey> finish(std::span<const std::uint8_t> peer_message);

 private:
  Spake2() = default;
  void wipe();

  Spake2Side side_ = Spake2Side::a;
  bool spent_ = true;
  SecretBytes<32> scalar_;  // x for A, y for B
  SecretBytes<32> w_;
  std::string password_;
  std::string identity_a_;
  std::string identity_b_;
  Spake2Message message_{};
};

}  // namespace tolvexan::session
