/*
 * Builds the TLS context and takes a client stream from a URL to a usable connection. A caller
 * runs the steps in order: check_transport, connect_tcp, then tls_handshake for a secure URL. One
 * absolute deadline governs them, since connect_tcp leaves it set on the stream and the handshake
 * and later traffic run against that same expiry. Failures come back as Error values marked tls,
 * io, timed_out or insecure_url, so that they can be told apart without reading the text.
 */
#include "base/net/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tolvexan::base::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsTrust& trust) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // This covers the certificate chain only; tls_handshake adds the name or address that each
  // connection must match.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("TLS set-up failed: " + ec.message(), "tls");
  if (trust.system_roots) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("cannot load the system's certificate authorities: " + ec.message(), "tls");
  }
  // With system_roots off, these authorities are the whole trust; when this text is empty too, no
  // server certificate passes.
  if (!trust.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(trust.extra_ca_pem), ec);
    if (ec) return Error("cannot add the certificate authority: " + ec.message(), "tls");
  }
  return ctx;
}

Result<void> check_transport(const Url& url) {
  if (!url.secure() && !is_loopback_host(url.host)) {
    return Error("plain " + std::string(url.scheme == Scheme::ws ? "ws" : "http") + " is only allowed to this computer (" +
                     url.host + " is not a loopback address); use https://",
                 "insecure_url");
  }
  return {};
}

Error transport_error(const boost::system::error_code& ec, std::string_view what, const Url& url) {
  // A timeout uses neither `what` nor the URL, which is why callers that know of one pass an empty
  // text.
  if (ec == beast::error::timeout) return Error("no answer from the server", "timed_out");
  return Error(std::string(what) + " " + url.authority() + ": " + ec.message(),
               ec.category() == asio::error::get_ssl_category() ? "tls" : "io");
}

Task<Result<void>> connect_tcp(beast::tcp_stream& stream, const Url& url, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  // The stream's expiry does not reach name resolution, so the resolver gets a timer of its own.
  // The handler shares ownership of the resolver and the flag because it can still run after this
  // coroutine has ended.
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([resolver, timed_out](boost::system::error_code ec) {
    if (!ec) {
      *timed_out = true;
      resolver->cancel();
    }
  });
  auto [ec, endpoints] =
      co_await resolver->async_resolve(url.host, std::to_string(url.port), asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Tested before `ec`: a resolve cut short by the timer reports a cancellation, which would
  // otherwise read as an unknown host.
  if (*timed_out) co_return transport_error(beast::error::timeout, "", url);
  if (ec) co_return Error("cannot resolve " + url.host + ": " + ec.message(), "io");
  stream.expires_at(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return transport_error(cec, "cannot connect to", url);
  co_return Result<void>{};
}

Task<Result<void>> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Url& url) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code parse_ec;
  asio::ip::make_address(url.host, parse_ec);
  bool is_ip = !parse_ec;
  // SNI carries DNS names only, so an address is matched against the certificate's addresses and
  // no server name is sent.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      co_return Error("TLS set-up failed for " + url.host, "tls");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1) {
      co_return Error("TLS set-up failed for " + url.host, "tls");
    }
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == beast::error::timeout) co_return transport_error(ec, "", url);
    std::string detail = ec.message();
    // The handshake error is general; the verify result adds the cause, such as an expired
    // certificate.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    co_return Error("TLS handshake with " + url.authority() + " failed: " + detail, "tls");
  }
  co_return Result<void>{};
}

}  // namespace tolvexan::base::net::detail
