/*
 * Runs one side of a SPAKE2 exchange on libsodium's Ed25519 group calls, with the HMAC and HKDF
 * helpers it needs. `start` turns the password into the scalar w, draws a secret scalar and
 * prepares the blinded message; `finish` takes the peer's message, removes the peer's blinding and
 * hashes the transcript into the session key. Each state serves one `finish`, after which its
 * secrets are wiped. A differing password or identity is not reported as an error but gives the
 * two sides different keys, so the keys have to be compared through the confirms afterwards.
 */
#include "session/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tolvexan::session {
namespace {

void ensure_sodium() {
  // `sodium_init` returns 1 when the library was already initialised, so only a negative value is
  // a failure. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// M and N: the group elements the reference construction derives from the
// seeds "M" and "N" (HKDF-SHA256 with info "SPAKE2 arbitrary element" to a
// y coordinate, first valid point from there, times the cofactor 8). Their
// discrete logarithms are unknown. The known-answer test checks both values.
constexpr std::array<std::uint8_t, 32> kPointM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kPointN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

// Reduces a big-endian number of at most 64 bytes modulo the group order,
// giving the 32-byte little-endian scalar libsodium works with.
SecretBytes<32> reduce_big_endian(std::span<const std::uint8_t> number) {
  // Starts as zeros, which a shorter number relies on: 48 bytes fill indexes 0 to 47 in reverse,
  // and the upper 16 stay zero as the high end of the little-endian value. More than 64 bytes
  // would write past the buffer.
  SecretBytes<64> wide;
  std::reverse_copy(number.begin(), number.end(), wide.data());
  SecretBytes<32> scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  // An empty container may have a null data pointer, so nothing is passed on for size 0.
  if (size != 0) sodium_memzero(data, size);
}

void wipe_text(std::string& text) {
  // Growing to the capacity does not reallocate, and it brings bytes left behind by an earlier,
  // longer text into the range that is wiped.
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state holds values computed from the key.
  secure_wipe(&state, sizeof state);
  return mac;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes.
  if (length > 255 * 32) throw std::invalid_argument("HKDF-SHA256 output too long");
  const std::array<std::uint8_t, 32> zero_salt{};
  if (salt.empty()) salt = zero_salt;
  SecretBytes<32> prk;
  {
    const auto extracted = hmac_sha256(salt, key);
    std::copy(extracted.begin(), extracted.end(), prk.data());
  }
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::vector<std::uint8_t> block;  // T(i-1) || info || i
  SecretBytes<32> previous;
  // Each round appends up to 32 bytes: a length of 48 takes 32 from the first block and 16 from
  // the second. The first block has no predecessor, hence the test on `counter`.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block.clear();
    if (counter > 1) block.insert(block.end(), previous.data(), previous.data() + 32);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    const auto t = hmac_sha256(prk.span(), block);
    std::copy(t.begin(), t.end(), previous.data());
    const std::size_t take = std::min<std::size_t>(32, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_wipe(block.data(), block.size());
  return out;
}

SecretBytes<32> spake2_password_scalar(std::string_view password) {
  // 48 bytes are far wider than the group order of about 2^252, so the reduction leaves next to no
  // bias in the scalar.
  auto expanded = hkdf_sha256({}, bytes_of(password), bytes_of(kPasswordInfo), 48);
  auto scalar = reduce_big_endian(expanded);
  secure_wipe(expanded.data(), expanded.size());
  return scalar;
}

const std::array<std::uint8_t, 32>& spake2_point_m() { return kPointM; }
const std::array<std::uint8_t, 32>& spake2_point_n() { return kPointN; }

Spake2 Spake2::start(Spake2Side side, std::string_view password, std::string_view identity_a,
                     std::string_view identity_b) {
  ensure_sodium();
  SecretBytes<64> entropy;
  randombytes_buf(entropy.data(), entropy.size());
  return start_with_entropy(side, password, identity_a, identity_b, entropy.span());
}

Spake2 Spake2::start_with_entropy(Spake2Side side, std::string_view password,
                                  std::string_view identity_a, std::string_view identity_b,
                                  std::span<const std::uint8_t, 64> entropy) {
  ensure_sodium();
  Spake2 state;
  state.side_ = side;
  // Kept beyond the derivation of w because `finish` hashes the password itself into the
  // transcript.
  state.password_.assign(password);
  state.identity_a_.assign(identity_a);
  state.identity_b_.assign(identity_b);
  state.w_ = spake2_password_scalar(password);
  state.scalar_ = reduce_big_endian(entropy);

  // Our element x*G (or y*G) plus w times our blinding point. A zero scalar
  // (probability about 2^-252) cannot be used; draw-dependent failures here
  // would only come from such a scalar.
  SecretBytes<32> own;
  SecretBytes<32> blind;
  // Each side blinds with its own point, and `finish` on the other side subtracts w times that
  // same point; the two choices must stay in step.
  const auto& blinding = side == Spake2Side::a ? kPointM : kPointN;
  // The calls without clamping are required: clamping would alter the scalars, and the peer's
  // subtraction would no longer cancel the blinding. The sum is written from offset 1, leaving
  // byte 0 for the side.
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), state.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), state.w_.data(), blinding.data()) != 0 ||
      crypto_core_ed25519_add(state.message_.data() + 1, own.data(), blind.data()) != 0) {
    throw std::runtime_error("SPAKE2: degenerate scalar");
  }
  state.message_[0] = static_cast<std::uint8_t>(side);
  // A state is spent by default and becomes usable only here, once its message is complete.
  state.spent_ = false;
  return state;
}

Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      spent_(other.spent_),
      scalar_(other.scalar_),
      w_(other.w_),
      password_(std::move(other.password_)),
      identity_a_(std::move(other.identity_a_)),
      identity_b_(std::move(other.identity_b_)),
      message_(other.message_) {
  // The scalars were copied, not moved, so the source is wiped here. It is also marked spent, and
  // a later `finish` on it returns an error.
  other.wipe();
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  // Without this test a self-assignment would wipe the secrets it is about to copy.
  if (this != &other) {
    wipe();
    side_ = other.side_;
    spent_ = other.spent_;
    scalar_ = other.scalar_;
    w_ = other.w_;
    password_ = std::move(other.password_);
    identity_a_ = std::move(other.identity_a_);
    identity_b_ = std::move(other.identity_b_);
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

Spake2::~Spake2() { wipe(); }

// Leaves the side, the identities and the message in place, so `message()` still works on a spent
// state.
void Spake2::wipe() {
  spent_ = true;
  scalar_.wipe();
  w_.wipe();
  wipe_text(password_);
}

base::Result<SessionKey> Spake2::finish(std::span<const std::uint8_t> peer_message) {
  if (spent_) return base::Error("SPAKE2: the exchange is already finished");
  // Wipes the state on every return below, errors included, and so after the key has been computed
  // from it. A refused message therefore uses up the exchange, and another try needs a new
  // `start`.
  struct Spend {
    Spake2& self;
    ~Spend() { self.wipe(); }
  } spend{*this};

  // Checked first, as the code below reads the side byte and the 32 bytes after it.
  if (peer_message.size() != kSpake2MessageSize) {
    return base::Error("SPAKE2: the peer's message has the wrong length");
  }
  const auto expected_side = side_ == Spake2Side::a ? Spake2Side::b : Spake2Side::a;
  // Also refuses our own message sent back to us: side A expects 'B' and would find 'A'.
  if (peer_message[0] != static_cast<std::uint8_t>(expected_side)) {
    return base::Error("SPAKE2: the peer's message is not from the other side");
  }
  const std::uint8_t* peer_point = peer_message.data() + 1;
  if (crypto_core_ed25519_is_valid_point(peer_point) != 1) {
    return base::Error("SPAKE2: the peer's message holds no valid point");
  }

  // K = x * (Y - w*N) on A, y * (X - w*M) on B.
  const auto& unblinding = side_ == Spake2Side::a ? kPointN : kPointM;
  SecretBytes<32> blind;
  SecretBytes<32> unblinded;
  SecretBytes<32> shared;
  // On A, Y = y*G + w*N, so subtracting w*N leaves y*G, and x times that is xy*G; B reaches the
  // same element from X. A peer point equal to w*N leaves the identity, which the last
  // multiplication rejects.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), unblinding.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer_point, blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
    return base::Error("SPAKE2: the peer's point gives no shared element");
  }

  // X is A's point and Y is B's on both sides, whichever of them is our own. Ordering them as own
  // and peer's would give the two sides different keys.
  const std::uint8_t* x_point = side_ == Spake2Side::a ? message_.data() + 1 : peer_point;
  const std::uint8_t* y_point = side_ == Spake2Side::a ? peer_point : message_.data() + 1;
  // Six fields of 32 bytes: three hashes, X, Y and the shared element. Hashing the texts first
  // gives them a fixed length, so their boundaries cannot shift.
  SecretBytes<192> transcript;
  std::uint8_t* out = transcript.data();
  for (std::string_view part : {std::string_view(password_), std::string_view(identity_a_),
                                std::string_view(identity_b_)}) {
    crypto_hash_sha256(out, reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    out += 32;
  }
  out = std::copy(x_point, x_point + 32, out);
  out = std::copy(y_point, y_point + 32, out);
  std::copy(shared.data(), shared.data() + 32, out);

  SessionKey key;
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  return key;
}

}  // namespace tolvexan::session
