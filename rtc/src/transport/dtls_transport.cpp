/*
 * Runs a DTLS 1.2 handshake and the data after it over datagrams that the owner carries.
 * incoming() puts a datagram in a memory BIO and drive() lets OpenSSL work on it, while everything
 * OpenSSL writes goes through a BIO of our own to the send_datagram event. The peer is accepted by
 * the fingerprints of the remote description, not by a chain of issuers. create() comes first,
 * then start(), though a server also starts with its first datagram. Once done_ is set, by a
 * failure or a close from either side, no further handshake step, read or send begins.
 */
#include "rtc_impl/transport/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"

namespace tolvexan::rtc {

namespace {
constexpr const char* kDtlsTransportLog = "tolvexan_rtc::dtls";
constexpr int kMtu = 1200;

// OpenSSL sends a flight again after 1 s, doubling up to 60 s: a first
// flight lost on the way would hold the connection up a whole second. Wait
// 100 ms instead, doubling to the same 60 s (so the handshake gives up as
// late as before, after the same number of tries).
unsigned int dtls_retransmit_us(SSL*, unsigned int previous_us) {
  constexpr unsigned int kFirst = 100'000;
  constexpr unsigned int kMost = 60'000'000;
  // Zero means that no wait has been set yet. The waits run 100 ms, 200 ms and so on to 25.6 s and
  // 51.2 s, and then stay at 60 s. Testing against half the limit before doubling keeps the result
  // within it.
  if (previous_us == 0) return kFirst;
  return previous_us >= kMost / 2 ? kMost : previous_us * 2;
}

// Reports the oldest error in this thread's queue and empties the rest. SSL_get_error looks at
// that queue too, so a leftover entry could make a later call look failed.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The datagram sink: every write that OpenSSL makes is one datagram.
int sink_write(BIO* bio, const char* data, int len) {
  auto* events = static_cast<DtlsTransport::Events*>(BIO_get_data(bio));
  if (events && events->send_datagram && len > 0)
    events->send_datagram({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  // Claims success even if nothing was sent: to DTLS that is a datagram lost on the way, which the
  // retransmission makes up for.
  return len;
}
long sink_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // A flush has nothing to do but must report success, or OpenSSL would take the flight as
    // failed.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}
int sink_create(BIO* bio) {
  // Until a BIO is marked as initialised, OpenSSL refuses to write to it.
  BIO_set_init(bio, 1);
  return 1;
}
BIO_METHOD* sink_method() {
  // Made once on first use, shared by all transports and kept until the process ends.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_BIO, "tolvexan datagram sink");
    BIO_meth_set_write(m, sink_write);
    BIO_meth_set_ctrl(m, sink_ctrl);
    BIO_meth_set_create(m, sink_create);
    return m;
  }();
  return method;
}

int transport_index() {
  // One slot number serves all sessions. create() stores the transport under it, and
  // verify_callback finds its way back from the SSL object.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's own verdict, the first argument, is ignored: what is returned here replaces it.
int verify_callback(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  // Self-signed certificates are the rule: only the leaf's fingerprint counts.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return self && cert && self->verify(cert) ? 1 : 0;
}
}  // namespace

struct DtlsTransport::Ssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  // SSL_free also frees both BIOs, which SSL_set_bio has handed to the session, so they must not
  // be freed here.
  ~Ssl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

Result<std::shared_ptr<Certificate>> Certificate::generate() {
  std::shared_ptr<Certificate> cert(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Error(openssl_error("DTLS: cannot make a key"));
  // Handed over at once, as the certificate is below, so that the destructor frees both on an
  // early return.
  cert->key_ = key;
  X509* x = X509_new();
  cert->x509_ = x;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(x, 2);
  // Valid from an hour ago, so that a peer whose clock runs somewhat behind does not find it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvexan"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!X509_sign(x, key, EVP_sha256())) return Error(openssl_error("DTLS: cannot sign the certificate"));
  auto fp = certificate_fingerprint(x, "sha-256");
  // Raising the letters a to f also hits the hash name: "sha-256 ab" becomes "shA-256 AB". The
  // first 8 characters are therefore cut off and written anew.
  std::string upper;
  for (char c : fp) upper += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  cert->fingerprint_ = "sha-256 " + upper.substr(8);
  return cert;
}

Certificate::~Certificate() {
  if (x509_) X509_free(static_cast<X509*>(x509_));
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// Gives the hash name, a space and the digest as hex pairs joined by colons, all in lower case so
// that it can be compared as a string. An unknown hash or a failed digest gives an empty string,
// which verify treats as a refusal.
std::string certificate_fingerprint(void* x509, std::string_view hash) {
  const EVP_MD* md = nullptr;
  auto h = lower(std::string(hash));
  if (h == "sha-1") md = EVP_sha1();
  else if (h == "sha-224") md = EVP_sha224();
  else if (h == "sha-256") md = EVP_sha256();
  else if (h == "sha-384") md = EVP_sha384();
  else if (h == "sha-512") md = EVP_sha512();
  if (!md) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(static_cast<X509*>(x509), md, digest, &len)) return {};
  std::string out = h + " ";
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", digest[i]);
  return out;
}

DtlsTransport::DtlsTransport(Strand strand, Events events)
    : events_(std::move(events)), ssl_(std::make_unique<Ssl>()), timer_(strand) {}

DtlsTransport::~DtlsTransport() { timer_.cancel(); }

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<Certificate> certificate, bool client,
                                                              std::vector<std::string> remote_fingerprints,
                                                              Strand strand, Events events) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(strand, std::move(events)));
  t->client_ = client;
  for (auto& f : remote_fingerprints) t->remote_fingerprints_.push_back(lower(std::move(f)));
  auto& s = *t->ssl_;
  s.ctx = SSL_CTX_new(DTLS_method());
  if (!s.ctx) return Error(openssl_error("DTLS: cannot create a context"));
  SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(s.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cipher_list(s.ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  // Returns 0 on success, unlike the calls around it.
  if (SSL_CTX_set_tlsext_use_srtp(s.ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return Error(openssl_error("DTLS: cannot offer SRTP profiles"));
  if (SSL_CTX_use_certificate(s.ctx, static_cast<X509*>(certificate->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, static_cast<EVP_PKEY*>(certificate->key())) != 1)
    return Error(openssl_error("DTLS: cannot use the certificate"));
  // Without the second flag a server would accept a client that sends no certificate, and
  // verify_callback would never be asked.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  SSL_CTX_set_verify_depth(s.ctx, 4);
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return Error(openssl_error("DTLS: cannot create a session"));
  SSL_set_ex_data(s.ssl, transport_index(), t.get());
  s.in = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise read as the end of the stream; -1 makes it mean that more
  // may come.
  BIO_set_mem_eof_return(s.in, -1);
  BIO* out = BIO_new(sink_method());
  // The pointer stays good because the transport lives on the heap and owns both the events and
  // the session.
  BIO_set_data(out, &t->events_);
  SSL_set_bio(s.ssl, s.in, out);
  SSL_set_mtu(s.ssl, kMtu);
  DTLS_set_link_mtu(s.ssl, kMtu);
  DTLS_set_timer_cb(s.ssl, dtls_retransmit_us);
  if (client)
    SSL_set_connect_state(s.ssl);
  else
    SSL_set_accept_state(s.ssl);
  return t;
}

// Every fingerprint has to match; one good line does not make up for a bad one. The reason is kept
// in verify_error_ because OpenSSL itself would report only a general certificate failure, and
// drive() prefers this text.
bool DtlsTransport::verify(void* x509) {
  if (remote_fingerprints_.empty()) {
    verify_error_ = "the remote description has no usable fingerprint";
    return false;
  }
  for (const auto& expected : remote_fingerprints_) {
    auto hash = expected.substr(0, expected.find(' '));
    auto seen = certificate_fingerprint(x509, hash);
    if (seen.empty()) {
      verify_error_ = fmt::format("unsupported fingerprint hash {}", hash.substr(0, 32));
      return false;
    }
    if (seen != expected) {
      verify_error_ = "the peer's certificate does not match the fingerprint of the remote description";
      return false;
    }
  }
  return true;
}

void DtlsTransport::start() {
  if (started_ || done_) return;
  started_ = true;
  drive();
}

void DtlsTransport::fail(Error error) {
  if (done_) return;
  // Set before the callback, so that whatever it calls finds the transport finished and a failure
  // is reported once.
  done_ = true;
  timer_.cancel();
  if (events_.on_failed) events_.on_failed(std::move(error));
}

// Carries the handshake as far as the input allows, then reads what data there is. Running out of
// input is the normal way to leave, and the next datagram calls it again.
void DtlsTransport::drive() {
  if (done_) return;
  auto* ssl = ssl_->ssl;
  if (!connected_) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      connected_ = true;
      timer_.cancel();
      if (const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl)) {
        srtp_profile_ = profile->name;
        std::size_t key = 16;
        // Each side needs a key and a salt: 2 * (16 + 12) is 56 bytes for GCM, 2 * (16 + 14) is 60
        // for the other profile. If the export fails the buffer is emptied, so no zero bytes pass
        // for keys.
        std::size_t salt = profile->id == SRTP_AEAD_AES_128_GCM ? 12 : 14;
        srtp_material_.resize(2 * (key + salt));
        if (SSL_export_keying_material(ssl, srtp_material_.data(), srtp_material_.size(), "EXTRACTOR-dtls_srtp", 19,
                                       nullptr, 0, 0) != 1)
          srtp_material_.clear();
      }
      TVX_DEBUG(kDtlsTransportLog, "handshake done ({})", SSL_get_cipher(ssl));
      if (events_.on_connected) events_.on_connected();
    } else {
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        arm_timer();
        return;
      }
      if (!verify_error_.empty()) return fail(Error("DTLS: " + verify_error_));
      return fail(Error(openssl_error("DTLS: handshake failed")));
    }
  }
  // Application data that came with or after the last handshake flight.
  std::uint8_t buffer[65536];
  // One datagram can hold several records, so reading goes on until none is left. done_ is tested
  // each time because a callback may have closed the transport.
  while (!done_) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      if (events_.on_data) events_.on_data({buffer, static_cast<std::size_t>(n)});
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      done_ = true;
      if (events_.on_closed) events_.on_closed();
      break;
    }
    return fail(Error(openssl_error("DTLS: bad record")));
  }
}

void DtlsTransport::arm_timer() {
  timeval tv{};
  // Any result but 1 means that no flight is waiting to be sent again.
  if (DTLSv1_get_timeout(ssl_->ssl, &tv) != 1) return;
  auto delay = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  // The extra millisecond makes sure that OpenSSL's own timer has run out too; called early,
  // DTLSv1_handle_timeout would do nothing.
  timer_.expires_after(delay + std::chrono::milliseconds(1));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    if (done_ || connected_) return;
    if (DTLSv1_handle_timeout(ssl_->ssl) < 0) return fail(Error(openssl_error("DTLS: handshake timed out")));
    arm_timer();
  });
}

void DtlsTransport::incoming(std::span<const std::uint8_t> datagram) {
  if (done_) return;
  BIO_write(ssl_->in, datagram.data(), static_cast<int>(datagram.size()));
  if (!started_ && !client_) started_ = true;
  // What reaches a client before start() waits in the BIO and is read by the first drive().
  if (!started_) return;
  drive();
}

Result<void> DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (done_ || !connected_) return Error("DTLS: not connected");
  int r = SSL_write(ssl_->ssl, data.data(), static_cast<int>(data.size()));
  if (r <= 0) return Error(openssl_error("DTLS: write failed"));
  return {};
}

void DtlsTransport::close() {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  // Sends the closing alert through the sink without waiting for the peer's. on_closed is not
  // called for a close from this side.
  if (connected_) SSL_shutdown(ssl_->ssl);
}

std::string DtlsTransport::srtp_profile() const { return srtp_profile_; }

}  // namespace tolvexan::rtc
