// SRTP and SRTCP (RFC 3711, RFC 7714) for one DTLS-keyed transport with
// RTP and RTCP multiplexed on it (RFC 5761). Keys come from the DTLS
// exporter (RFC 5764): client key, server key, client salt, server salt.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc {

class SrtpSession {
 public:
  // `profile` is the DTLS-SRTP profile name ("SRTP_AES128_CM_SHA1_80",
  // "SRTP_AES128_CM_SHA1_32" or "SRTP_AEAD_AES_128_GCM"); `is_client` says
  // which half of the material this side sends with.
  static Result<std::unique_ptr<SrtpSession>> create(std::string_view profile,
                                                     std::span<const std::uint8_t> material,
                                                     bool is_client);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  // Starts libsrtp on a thread of its own, once per process: it runs the
  // self-tests of its ciphers first, which takes longer than a whole
  // connection on loopback. create() waits for it when it has not finished.
  static void prepare();
  // Once prepare() has been called: returns when libsrtp has started.
  static void wait_prepared();
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: protecting grows the packet by its tag (and the SRTCP index),
  // unprotecting shrinks it. A packet that fails authentication or replays
  // an index gets an error and is to be dropped. Each direction may be used
  // from its own thread.
  Result<void> protect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> protect_rtcp(std::vector<std::uint8_t>& packet);
  Result<void> unprotect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  struct Impl;
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexan::rtc
