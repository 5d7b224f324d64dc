// The HTTP and WebSocket front of the service, on Boost.Beast over asio
// coroutines: the REST calls, the approval page, update files and the two
// signalling sockets. Plain HTTP, or TLS when a certificate is given. One
// io_context thread runs everything, so the service needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "server/rate_limit.hpp"
#include "server/service.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvexan::server {

struct HttpCall {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
  std::optional<std::string> bearer;
  std::string content_type;
  std::string body;
  std::string address;  // the caller's IP address
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The JSON side of the REST calls, given from outside (rest_routes.cpp).
struct RestBindings {
  // Answers every /api/ call but the update manifest; nothing for an unknown path.
  std::function<std::optional<HttpReply>(Service&, const HttpCall&, std::int64_t now)> handle;
  // The body of a refusal: an ApiError with this text.
  std::function<std::string(const std::string& message)> error_body;
};

struct HttpOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8470;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  std::optional<std::filesystem::path> updates_dir;
  std::size_t body_limit = 64 * 1024;
  std::size_t header_limit = 16 * 1024;
  std::size_t frame_limit = 256 * 1024;
  std::size_t send_queue_limit = 4 * 1024 * 1024;  // bytes queued to one socket before it is dropped
  // Connections at once, lowered at start to what the descriptor limit
  // leaves room for. At the limit a new connection takes the place of the
  // one that has waited longest for its next request, or is closed when
  // none waits.
  std::size_t max_connections = 8192;
  // Of those, what one address (an IPv6 /64) may hold, upgraded ones
  // included; and upgraded (signalling) sockets, which are never let go to
  // make room, may take three quarters of them, so that a fresh client is
  // still answered and a new computer gets in while others hold theirs.
  std::size_t max_connections_per_address = 256;
  // What the server reads of one signalling socket: this many bytes a
  // second after a burst (0: no limit). A socket past it is read no further
  // until it is within it again, so a flood waits in the client's own
  // socket and no one keeps the one thread busy: signalling is a few kB a
  // session, and a frame of the largest size still comes through in time.
  std::size_t read_rate = 16 * 1024;
  std::size_t read_burst = 64 * 1024;
  std::chrono::milliseconds keep_alive{15000};     // a ping after this much quiet on a socket
  std::chrono::milliseconds idle_limit{45000};     // a socket that sends nothing, a pong included, this long is closed
  std::chrono::milliseconds request_time{10000};   // for each whole request, counted from when the server waits
                                                   // for it; and for the TLS handshake
  std::chrono::milliseconds write_stall{30000};    // a reply that the client takes no byte of this long is given up
  RateLimits rate_limits;                          // requests per client address (429 past them)
};

// Seconds since 1970; tests pass their own.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_now();

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpOptions options, Service& service, RestBindings rest,
             UnixClock clock = system_unix_now);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; answers the port bound (the one picked for port 0).
  Result<std::uint16_t> start();
  // Stops accepting and closes every connection.
  void stop();

  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Helpers shared with the tests.
std::string percent_decode(std::string_view text, bool plus_is_space);
std::optional<std::string> query_value(std::string_view query, std::string_view key, bool plus_is_space = false);
std::optional<std::string> bearer_of(std::string_view authorization);

}  // namespace tolvexan::server
