// DTLS 1.2 over the ICE transport with OpenSSL: incoming datagrams go
// through a memory BIO, outgoing records leave one datagram per write. The
// peer's certificate must match every fingerprint it is given (those of the
// remote description that can be checked).
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rtc_impl/runtime.hpp"

namespace tolvexan::rtc {

// A fresh self-signed ECDSA P-256 certificate.
class Certificate {
 public:
  static Result<std::shared_ptr<Certificate>> generate();
  ~Certificate();
  // "sha-256 AB:CD:..."
  const std::string& fingerprint() const { return fingerprint_; }
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  Certificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
  std::string fingerprint_;
};

// "sha-256 ab:cd:..." of a DER certificate for the named hash; empty when
// the hash is not known.
std::string certificate_fingerprint(void* x509, std::string_view hash);

class DtlsTransport {
 public:
  // All run on the strand, inside the transport's own calls.
  struct Events {
    std::function<void(std::span<const std::uint8_t>)> send_datagram;
    std::function<void()> on_connected;
    std::function<void(std::span<const std::uint8_t>)> on_data;
    std::function<void()> on_closed;  // the peer sent close_notify
    std::function<void(Error)> on_failed;
  };

  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<Certificate> certificate, bool client,
                                                        std::vector<std::string> remote_fingerprints, Strand strand,
                                                        Events events);
  ~DtlsTransport();

  bool is_client() const { return client_; }
  bool is_connected() const { return connected_; }
  // Starts the handshake (the client sends its hello).
  void start();
  void incoming(std::span<const std::uint8_t> datagram);
  Result<void> send(std::span<const std::uint8_t> data);
  // Sends close_notify; nothing is reported afterwards.
  void close();

  std::string srtp_profile() const;
  std::vector<std::uint8_t> srtp_material() const { return srtp_material_; }

  struct Ssl;

 private:
  DtlsTransport(Strand strand, Events events);
  void drive();
  void arm_timer();
  void fail(Error error);

  Events events_;
  std::unique_ptr<Ssl> ssl_;
  asio::steady_timer timer_;
  bool client_ = false;
  bool started_ = false;
  bool connected_ = false;
  bool done_ = false;
  std::vector<std::string> remote_fingerprints_;  // lower case
  std::vector<std::uint8_t> srtp_material_;
  std::string srtp_profile_;
 public:
  // Set by the verify callback.
  std::string verify_error_;
  bool verify(void* x509);
};

}  // namespace tolvexan::rtc
