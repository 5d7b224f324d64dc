/*
 * Sends each HTTP request on a connection of its own and turns the server's answer into an
 * HttpReply. The request methods all end in run_request, which checks the URL and the bearer token
 * before it touches the network, builds the request, connects with the helpers of connect.hpp and
 * hands the stream to exchange. There the request is written and the reply read in one of two
 * ways, chosen by count_past_limit. Copies of a client share one constant Impl, and with it the
 * options and the TLS context.
 */
#include "base/net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/net/connect.hpp"

namespace tolvexan::base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Clock;

struct HttpClient::Impl {
  HttpClientOptions options;
  std::shared_ptr<detail::ssl::context> tls;
};

// The result points at static text, so a caller may keep it. Beast names a status it does not know
// "<unknown-status>", so 299 gives "<unknown status code>" here.
std::string_view status_reason(unsigned status) {
  auto text = http::obsolete_reason(http::int_to_status(status));
  if (text.empty() || text == "<unknown-status>") return "<unknown status code>";
  return {text.data(), text.size()};
}

// Bytes are read as unsigned so that those from 0x80 up, as in UTF-8, pass; as signed values they
// would be negative and count as below 0x20. Refusing CR and LF keeps a value from ending its
// header line and starting another.
Result<void> check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return Error("failed to parse header value", "other");
  }
  return {};
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  // Checked once here, because run_request sends the user agent without looking at it again.
  TVX_CHECK(check_header_value(options.user_agent));
  TVX_TRY(auto tls, detail::make_tls_context(options.trust));
  auto impl = std::make_shared<Impl>();
  // The options may be moved only now, after make_tls_context has read their trust settings.
  impl->options = std::move(options);
  impl->tls = std::move(tls);
  return HttpClient(std::move(impl));
}

namespace {

http::verb verb_of(Method m) {
  switch (m) {
    case Method::get: return http::verb::get;
    case Method::post: return http::verb::post;
    case Method::patch: return http::verb::patch;
    case Method::del: return http::verb::delete_;
  }
  return http::verb::get;
}

// A body that keeps its first `cap` bytes and counts the rest away, so that
// the length of an over-long reply is known without holding it.
struct CappedBody {
  // `data` does not grow past `cap`, while `length` counts what was dropped too. The cap must be
  // set before the read starts: its default of 0 keeps nothing.
  struct value_type {
    std::string data;
    std::uint64_t length = 0;
    std::size_t cap = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // A body of known length (a program download: hundreds of megabytes) is
    // held in one allocation of what will be kept, not grown by doubling and
    // copying; a length the peer merely announces is believed up to the cap.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        // With a cap of 10 and 8 bytes held, a piece of 5 finds room for 2: `data` ends at 10
        // bytes and `length` grows by 5. The inner min keeps the unsigned subtraction from
        // wrapping.
        const std::size_t room = body_.cap - std::min(body_.cap, body_.data.size());
        body_.data.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      body_.length += n;
      ec = {};
      // Dropped bytes are reported as taken, so that the parser moves past them and reads on to
      // the end of the body.
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The stream must be connected, and through its TLS handshake if it has one; its expiry set by
// connect_tcp limits both the write and the read. Stream, request and URL are held by reference,
// so the caller keeps them alive until the task ends.
template <typename Stream>
Task<Result<HttpReply>> exchange(Stream& stream, const http::request<http::string_body>& req, const Url& url,
                                 std::size_t max_body, bool count_past_limit) {
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return detail::transport_error(wec, "cannot send the request to", url);
  // A read takes at most the buffer's free room: 64 KiB of it keeps a large
  // body (a program download) from arriving 512 bytes at a time.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  HttpReply reply;
  auto head = [&reply](const auto& res) {
    reply.status = static_cast<std::uint16_t>(res.result_int());
    reply.reason = std::string(res.reason());
    if (reply.reason.empty()) reply.reason = std::string(status_reason(reply.status));
  };
  if (count_past_limit) {
    http::response_parser<CappedBody> parser;
    parser.body_limit(boost::none);  // the time limit ends an endless body
    parser.get().body().cap = max_body;
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (rec) co_return detail::transport_error(rec, "no complete reply from", url);
    head(parser.get());
    reply.body = std::move(parser.get().body().data);
    reply.body_length = parser.get().body().length;
    co_return reply;
  }
  // Here the parser itself enforces the limit: a longer body ends the read with an error, so a
  // reply that gets through is whole and body_length equals its size.
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (rec) co_return detail::transport_error(rec, "no complete reply from", url);
  head(parser.get());
  reply.body = std::move(parser.get().body());
  reply.body_length = reply.body.size();
  co_return reply;
}

// Takes its arguments by value so that they live in the coroutine's frame: the HttpClient and the
// caller's strings may go away while the request is suspended.
Task<Result<HttpReply>> run_request(std::shared_ptr<const HttpClient::Impl> impl, HttpRequest request) {
  // Fixed before any work, so each step uses up time of the next. With a timeout of 20 s and 3 s
  // spent until the handshake is done, 17 s remain for the exchange.
  auto deadline = Clock::now() + impl->options.timeout;
  TVX_CO_TRY(auto url, parse_url(request.url));
  // parse_url accepts ws and wss as well, which this client does not speak.
  if (url.scheme != Scheme::http && url.scheme != Scheme::https) {
    co_return Error("invalid URL \"" + request.url + "\": the scheme must be http or https", "invalid_url");
  }
  // Runs before a connection is opened, so plain http to a remote host is refused without a byte
  // sent.
  TVX_CO_CHECK(detail::check_transport(url));
  std::string auth;
  if (!request.bearer.empty()) {
    auth = "Bearer " + request.bearer;
    TVX_CO_CHECK(check_header_value(auth));
  }

  http::request<http::string_body> req{verb_of(request.method), url.target, 11};
  req.set(http::field::host, url.authority());
  req.set(http::field::user_agent, impl->options.user_agent);
  req.set(http::field::accept, "application/json");
  if (!auth.empty()) req.set(http::field::authorization, auth);
  // An empty string is still a body and gets its content type; only nullopt means none.
  if (request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*request.json_body);
  }
  req.keep_alive(false);
  // Must follow the body, whose size it turns into the Content-Length header.
  req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  if (url.secure()) {
    beast::ssl_stream<beast::tcp_stream> stream(ex, *impl->tls);
    TVX_CO_CHECK(co_await detail::connect_tcp(beast::get_lowest_layer(stream), url, deadline));
    // The server's certificate is verified here, before exchange writes the bearer token.
    TVX_CO_CHECK(co_await detail::tls_handshake(stream, url));
    auto reply = co_await exchange(stream, req, url, impl->options.max_body_bytes, impl->options.count_past_limit);
    // The reply is complete; the connection is not reused, so no TLS close
    // exchange is waited for.
    beast::get_lowest_layer(stream).close();
    co_return reply;
  }
  beast::tcp_stream stream(ex);
  TVX_CO_CHECK(co_await detail::connect_tcp(stream, url, deadline));
  auto reply = co_await exchange(stream, req, url, impl->options.max_body_bytes, impl->options.count_past_limit);
  stream.close();
  co_return reply;
}

}  // namespace

// This is no coroutine: the shared Impl is handed over at the call, so the client object may be
// gone before the task first runs.
Task<Result<HttpReply>> HttpClient::send(HttpRequest request) const { return run_request(impl_, std::move(request)); }

Task<Result<HttpReply>> HttpClient::get(std::string_view url, std::string_view bearer) const {
  // The views are copied into the request now, because the task may run after the caller's text is
  // gone.
  return run_request(impl_, HttpRequest{Method::get, std::string(url), std::string(bearer), std::nullopt});
}
Task<Result<HttpReply>> HttpClient::post(std::string_view url, std::string json_body, std::string_view bearer) const {
  return run_request(impl_, HttpRequest{Method::post, std::string(url), std::string(bearer), std::move(json_body)});
}
Task<Result<HttpReply>> HttpClient::patch(std::string_view url, std::string json_body, std::string_view bearer) const {
  return run_request(impl_, HttpRequest{Method::patch, std::string(url), std::string(bearer), std::move(json_body)});
}
Task<Result<HttpReply>> HttpClient::del(std::string_view url, std::string_view bearer) const {
  return run_request(impl_, HttpRequest{Method::del, std::string(url), std::string(bearer), std::nullopt});
}

}  // namespace tolvexan::base::net
