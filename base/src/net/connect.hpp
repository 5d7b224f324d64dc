// Shared by the HTTP and WebSocket clients: TLS set-up and reaching a server
// under a deadline. Internal to base/net; pulls in Beast.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base::net::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsTrust& trust);

// Refuses plain http/ws to anything but a loopback host.
Result<void> check_transport(const Url& url);

// Resolves and connects `stream` before `deadline` (the stream keeps that
// expiry for what follows).
Task<Result<void>> connect_tcp(beast::tcp_stream& stream, const Url& url, Clock::time_point deadline);

// SNI, host-name or address check, then the handshake.
Task<Result<void>> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Url& url);

Error transport_error(const boost::system::error_code& ec, std::string_view what, const Url& url);

}  // namespace tolvexan::base::net::detail
