// Loopback clients for the transport tests: everything runs on the test's
// io_context, the server included, so the service is used from one thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace tolvexan::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
// ASSERT_* returns from the function; in a coroutine this does the same.
#define CO_ASSERT_TRUE(c) \
  do {                   \
    EXPECT_TRUE(c);      \
    if (!(c)) co_return; \
  } while (0)

// Delivers the error code as the first element of a tuple instead of throwing, for calls where a
// refusal or a close is a result the tests want to see.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs one coroutine to its end (or the deadline) and rethrows its failure.
template <typename MakeAwaitable>
void run_until_done(asio::io_context& io, MakeAwaitable make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  // make stays alive in this function while the loop runs. That matters for a coroutine lambda,
  // which reaches its captures through the lambda object itself.
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Each turn of the loop waits at most 50 ms, so the deadline is noticed even when no handler
  // runs.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  if (!done) throw std::runtime_error("the test did not finish in time");
  // An exception thrown inside the coroutine comes out here, in the test body, where gtest reports
  // it.
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<beast::tcp_stream> dial(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return stream;
}

struct Upgrade {
  // Check this before use: a refused upgrade still fills in the status and body.
  std::unique_ptr<Ws> ws;  // null when refused
  unsigned status = 101;
  std::string body;
};

inline asio::awaitable<Upgrade> open_ws(std::uint16_t port, const std::string& target, const std::string& bearer) {
  auto ws = std::make_unique<Ws>(co_await dial(port));
  // Must come before the handshake, which sends the request. An empty bearer sends no
  // Authorization header at all.
  if (!bearer.empty())
    ws->set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + bearer); }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, "127.0.0.1", target, kTuple);
  Upgrade up;
  up.status = res.result_int();
  up.body = res.body();
  // On failure the stream stays in the local pointer and is closed when the coroutine ends.
  if (!ec) up.ws = std::move(ws);
  co_return up;
}

// The next text frame, or "" when the socket closed (its reason in `closed`).
inline asio::awaitable<std::string> next_text(Ws& ws, std::string* closed = nullptr) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  // Any read error ends up here, not just a clean close. Without a close frame from the server,
  // the reason is empty.
  if (ec) {
    if (closed) *closed = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    co_return std::string();
  }
  co_return beast::buffers_to_string(buffer.data());
}

inline asio::awaitable<void> send_text(Ws& ws, const std::string& text) {
  // Marks the message as text; the setting stays on the stream for later writes.
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// Named objects, not temporaries: the coroutine keeps references to its parameters and starts only
// when awaited, so the defaults must outlive the call.
inline const std::string kNoText;
inline const std::string kJson = "application/json";
inline asio::awaitable<Reply> request(std::uint16_t port, http::verb method, const std::string& target,
                                      const std::string& body = kNoText, const std::string& content_type = kJson,
                                      const std::string& bearer = kNoText) {
  // Each request opens its own connection, which closes when the stream goes out of scope.
  auto stream = co_await dial(port);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty()) req.set(http::field::content_type, content_type);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit to 64 MiB, so that large downloads are read whole.
  parser.body_limit(64 * 1024 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto res = parser.release();
  // A 4xx or 5xx answer is returned like any other; only connection and parsing failures throw.
  co_return Reply{res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

}  // namespace tolvexan::server::testing
