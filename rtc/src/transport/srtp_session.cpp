/*
 * Encrypts and authenticates outgoing RTP and RTCP packets in place with libsrtp, and checks and
 * decrypts incoming ones. Creating a session starts the library if need be, picks a profile by
 * name, splits the keying material into a client and a server half, and builds one libsrtp session
 * per direction. The four packet methods then pass through one helper, which sizes the buffer,
 * takes that direction's lock and turns a status into a Result. Starting the library can be moved
 * ahead of time to a background thread, and whoever needs it sooner waits for that same start.
 */
#include "rtc_impl/transport/srtp_session.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>

namespace tolvexan::rtc {
namespace {

// Room protect may add: the longest tag and MKI, plus the SRTCP index.
constexpr std::size_t kTrailerRoom = SRTP_MAX_TRAILER_LEN + 4;

struct Profile {
  std::string_view name;
  std::size_t key_len;
  std::size_t salt_len;
  void (*rtp)(srtp_crypto_policy_t*);
  void (*rtcp)(srtp_crypto_policy_t*);
};

constexpr Profile kProfiles[] = {
    {"SRTP_AES128_CM_SHA1_80", 16, 14, srtp_crypto_policy_set_rtp_default,
     srtp_crypto_policy_set_rtp_default},
    // The 32-bit tag applies to SRTP only; SRTCP keeps 80 bits.
    {"SRTP_AES128_CM_SHA1_32", 16, 14, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     srtp_crypto_policy_set_rtp_default},
    {"SRTP_AEAD_AES_128_GCM", 16, 12, srtp_crypto_policy_set_aes_gcm_128_16_auth,
     srtp_crypto_policy_set_aes_gcm_128_16_auth},
};

// Names the three failures a receiver can meet on incoming packets; any other status keeps its
// number, so status 2 ends in "libsrtp error 2".
Error srtp_error(const char* what, srtp_err_status_t status) {
  const char* why = status == srtp_err_status_auth_fail     ? "authentication failed"
                    : status == srtp_err_status_replay_fail ? "replayed packet"
                    : status == srtp_err_status_replay_old  ? "packet too old"
                    : nullptr;
  std::string text = std::string(what) + ": " + (why ? why : "libsrtp error " + std::to_string(static_cast<int>(status)));
  return Error(std::move(text), "srtp");
}

// Runs srtp_init once per process. The outcome is kept, so a failed start is not tried again and
// each later call returns the same error.
Result<void> init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return srtp_error("cannot start libsrtp", status);
  return {};
}

struct SrtpStarter {
  std::thread thread{[] {
    (void)init_library();
    OPENSSL_thread_stop();  // its self-tests leave OpenSSL's per-thread state behind
  }};
  // A std::thread destroyed while joinable ends the process, so exit waits here for the start to
  // finish.
  ~SrtpStarter() { thread.join(); }
};

// Packet calls change the session's replay and rollover state, so they take turns on the mutex.
// Each direction has its own, so sending does not wait for receiving. The destructor takes no
// lock: no call may still be running.
struct Direction {
  std::mutex mutex;
  srtp_t session = nullptr;
  ~Direction() {
    if (session) srtp_dealloc(session);
  }
};

using Apply = srtp_err_status_t (*)(srtp_t, void*, int*);

Result<void> run(Direction& d, Apply apply, std::vector<std::uint8_t>& packet, bool grows,
                 const char* what) {
  std::size_t len = packet.size();
  // libsrtp counts in int; leaving out the trailer room first keeps the grown length within range
  // too.
  if (len > static_cast<std::size_t>(INT_MAX) - kTrailerRoom) return Error(std::string(what) + ": packet too large", "srtp");
  if (grows) packet.resize(len + kTrailerRoom);
  int n = static_cast<int>(len);
  srtp_err_status_t status;
  {
    std::lock_guard lock(d.mutex);
    status = apply(d.session, packet.data(), &n);
  }
  if (status != srtp_err_status_ok) {
    // Takes the added room off again; only the size is restored, not necessarily the bytes.
    packet.resize(len);
    return srtp_error(what, status);
  }
  // libsrtp has set n to the new length: protecting 100 bytes of RTP with an 80-bit tag leaves
  // 110.
  packet.resize(static_cast<std::size_t>(n));
  return {};
}

srtp_err_status_t apply_protect(srtp_t s, void* p, int* n) { return srtp_protect(s, p, n); }
srtp_err_status_t apply_protect_rtcp(srtp_t s, void* p, int* n) { return srtp_protect_rtcp(s, p, n); }
srtp_err_status_t apply_unprotect(srtp_t s, void* p, int* n) { return srtp_unprotect(s, p, n); }
srtp_err_status_t apply_unprotect_rtcp(srtp_t s, void* p, int* n) { return srtp_unprotect_rtcp(s, p, n); }

}  // namespace

struct SrtpSession::Impl {
  Direction outbound;
  Direction inbound;
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::~SrtpSession() = default;

namespace {
std::atomic<bool> g_preparing{false};
}  // namespace

void SrtpSession::prepare() {
  // Set before the thread exists: a waiter that gets in first simply runs the start itself.
  g_preparing.store(true);
  static SrtpStarter starter;
}

// A start under way on the starter's thread holds the once flag: this
// waits for it.
void SrtpSession::wait_prepared() {
  if (g_preparing.load()) (void)init_library();
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(std::string_view profile_name,
                                                         std::span<const std::uint8_t> material,
                                                         bool is_client) {
  TVX_CHECK(init_library());
  const Profile* profile = nullptr;
  for (const auto& p : kProfiles)
    if (p.name == profile_name) profile = &p;
  if (!profile) return Error("unsupported SRTP profile " + std::string(profile_name), "srtp");
  const std::size_t k = profile->key_len, s = profile->salt_len;
  // The layout is client key, server key, client salt, server salt. With a 16-byte key and 14-byte
  // salt that is 60 bytes, starting at 0, 16, 32 and 46.
  if (material.size() != 2 * (k + s)) return Error("SRTP keying material of the wrong length", "srtp");

  // Master key then master salt for each side, as libsrtp wants them.
  auto side_key = [&](bool client) {
    std::vector<std::uint8_t> key(material.begin() + static_cast<std::ptrdiff_t>(client ? 0 : k),
                                  material.begin() + static_cast<std::ptrdiff_t>(client ? k : 2 * k));
    auto salt = material.subspan(2 * k + (client ? 0 : s), s);
    key.insert(key.end(), salt.begin(), salt.end());
    return key;
  };
  auto impl = std::make_unique<Impl>();
  auto make = [&](Direction& d, bool client_half, srtp_ssrc_type_t type) -> Result<void> {
    auto key = side_key(client_half);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    profile->rtp(&policy.rtp);
    profile->rtcp(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = key.data();
    policy.window_size = 1024;  // reordering on a lossy path, and resends
    policy.allow_repeat_tx = 1;  // a resend of a packet goes out as it was
    policy.next = nullptr;
    srtp_err_status_t status = srtp_create(&d.session, &policy);
    // The key bytes are needed only during srtp_create, so this copy is wiped whether or not it
    // succeeded.
    std::memset(key.data(), 0, key.size());
    if (status != srtp_err_status_ok) {
      // Null keeps ~Direction from deallocating a session that was not made.
      d.session = nullptr;
      return srtp_error("cannot create SRTP session", status);
    }
    return {};
  };
  // Each side sends with its own half and receives with the other's; swapped halves would fail
  // authentication.
  TVX_CHECK(make(impl->outbound, is_client, ssrc_any_outbound));
  TVX_CHECK(make(impl->inbound, !is_client, ssrc_any_inbound));
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

Result<void> SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  return run(impl_->outbound, apply_protect, packet, true, "SRTP protect");
}
Result<void> SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  return run(impl_->outbound, apply_protect_rtcp, packet, true, "SRTCP protect");
}
Result<void> SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  return run(impl_->inbound, apply_unprotect, packet, false, "SRTP unprotect");
}
Result<void> SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  return run(impl_->inbound, apply_unprotect_rtcp, packet, false, "SRTCP unprotect");
}

}  // namespace tolvexan::rtc
