/*
 * Serves a Service's HTTP requests, downloads and signalling WebSockets on one port, plain or over
 * TLS. accept_loop admits a connection and spawns handle, which does any TLS handshake and passes
 * the stream to serve; that answers requests through route, sends files, or gives the stream up to
 * upgrade. There one coroutine reads frames into the service while WsPeer's write_loop sends what
 * the service queued. The counters and maps of Impl are shared by these coroutines without a lock,
 * so the io context must be run by one thread. start has to succeed before anything is accepted;
 * stop ends the loops and asks the signalling sockets to close.
 */
#include "server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/resource.h>

#include <deque>
#include <map>
#include <unordered_map>

#include "base/backoff.hpp"
#include "base/log.hpp"
#include "server/link_page.hpp"
#include "server/updates.hpp"

namespace tolvexan::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* kHttpServerLog = "tolvexan_server::http";
// Awaits with this token return the error code instead of throwing it, so a client that goes away
// is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Descriptors kept free of connections: the state file, update files, the
// log and the process's own.
constexpr std::size_t kSpareDescriptors = 64;

// How many descriptors connections and downloads may take together. A soft limit of 1024 leaves
// 960. At 128 or less the limit is halved, 100 giving 50, because subtracting 64 would leave
// little or wrap below zero. Without a known limit the result is SIZE_MAX, and the configured
// maximum alone decides.
std::size_t descriptor_room() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(lim.rlim_cur);
  return soft > 2 * kSpareDescriptors ? soft - kSpareDescriptors : soft / 2;
}

// A close reason fits in 123 bytes; cut at a UTF-8 boundary.
std::string close_reason(std::string reason) {
  if (reason.size() <= 123) return reason;
  // Steps back while the first byte to be cut is a continuation byte, so a character across the
  // limit is dropped whole: one of three bytes at 122 to 124 leaves 122 bytes.
  std::size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  reason.resize(n);
  return reason;
}

}  // namespace

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decodes in a single pass and cannot fail: a '%' without two hex digits after it stays as text,
// so "%41%2" gives "A%2". Decoded bytes are not looked at again, so "%2541" gives "%41". The
// result may hold any byte, zero included.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns the value of the first pair with this name; later ones are ignored. A name without '='
// gives an empty string and a missing name gives nullopt. The raw text is split before it is
// decoded, so an encoded %26 inside a value does not end it.
std::optional<std::string> query_value(std::string_view query, std::string_view key, bool plus_is_space) {
  std::size_t pos = 0;
  // `pos` may equal the size, for an empty query or one ending in '&': the last pair is then
  // empty, and substr still accepts that position.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), plus_is_space);
    if (name == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), plus_is_space);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

// Takes the scheme in any letter case, with exactly one space counted as part of it. What follows
// is returned untouched, so further spaces belong to the token, and a bare "Bearer " gives an
// empty token, not nullopt.
std::optional<std::string> bearer_of(std::string_view authorization) {
  if (authorization.size() < 7) return std::nullopt;
  std::string scheme(authorization.substr(0, 7));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return std::nullopt;
  return std::string(authorization.substr(7));
}

// ---- the connections' streams -------------------------------------------------

// What a connection may read: unlimited until `limit`, then `burst` bytes at
// once and `rate` more for each whole second since. A connection past it is
// read no further until it is within it again (the stream looks again each
// second); the rest waits in the client's socket. Whole seconds, so that
// what is read comes in pieces of `rate`, not a few bytes at a time.
class ReadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A rate of zero stands for no limit, which is the state until this is called. The burst is
  // raised to at least one second's rate, since `rate` bytes could otherwise never be held at
  // once. The connection starts with the full burst.
  void limit(std::size_t rate, std::size_t burst) {
    rate_ = rate;
    burst_ = std::max(burst, rate);
    tokens_ = burst_;
    last_ = Clock::now();
  }

 private:
  // Beast's stream reaches the private functions below through this friend, so their names and
  // signatures are fixed by its rate policy.
  friend class beast::rate_policy_access;
  std::size_t available_read_bytes() noexcept {
    if (rate_ == 0) return SIZE_MAX;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_);
    if (seconds.count() > 0) {
      // Moves on by whole seconds only, which keeps the remainder: after 2.7 s two seconds are
      // paid out, and 0.7 s counts towards the third.
      last_ += seconds;
      const auto earned = static_cast<std::size_t>(seconds.count()) * rate_;
      // Compares with the room left, so that tokens_ stays within burst_: with a burst of 100, 30
      // left and 80 earned, 80 is more than the missing 70 and the result is 100.
      tokens_ = earned >= burst_ - tokens_ ? burst_ : tokens_ + earned;
    }
    return tokens_;
  }
  std::size_t available_write_bytes() const noexcept { return SIZE_MAX; }
  void transfer_read_bytes(std::size_t n) noexcept {
    // Without the min the unsigned count could wrap below zero and read as a huge allowance.
    if (rate_ != 0) tokens_ -= std::min(n, tokens_);
  }
  void transfer_write_bytes(std::size_t) noexcept {}
  // Nothing to do here: available_read_bytes works out what was earned from the clock when it is
  // asked.
  void on_timer() noexcept {}

  std::size_t rate_ = 0;
  std::size_t burst_ = 0;
  std::size_t tokens_ = 0;
  Clock::time_point last_{};
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, ReadBudget>;

// ---- one signalling socket ---------------------------------------------------

template <typename Stream>
class WsPeer : public SignalPeer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  // The options and the log gate are kept by reference and must outlive the peer.
  WsPeer(websocket::stream<Stream> ws, const HttpOptions& options, base::LogGate& slow_log)
      : ws_(std::move(ws)), wake_(ws_.get_executor()), options_(options), slow_log_(slow_log) {}

  // Queues the text and wakes write_loop, so it can be called while a frame is being written. The
  // limit is on the bytes still waiting; a frame already taken for writing no longer counts.
  void send(std::string text) override {
    if (closing_ || finished_) return;
    if (queued_bytes_ + text.size() > options_.send_queue_limit) {
      // A peer's doing, which another can repeat at will: summed up.
      if (slow_log_.allow(std::chrono::steady_clock::now()))
        TVX_WARN(kHttpServerLog, "a signalling socket reads too slowly; closing it (and {} more since the last report)",
                 slow_log_.held_back());
      // write_loop empties the queue before it looks at closing_, so a backlog left here would
      // hold up the close frame for a client that hardly reads.
      queue_.clear();
      queued_bytes_ = 0;
      close("too many messages waiting");
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    wake_.cancel();
  }

  // The first reason wins. Texts queued earlier still go out ahead of the close frame; later calls
  // of send and ping do nothing.
  void close(std::string reason) override {
    if (closing_ || finished_) return;
    closing_ = true;
    reason_ = close_reason(std::move(reason));
    wake_.cancel();
  }

  void ping() override {
    if (closing_ || finished_) return;
    // A flag and not a count: several requests before the loop gets to them become one ping.
    ping_due_ = true;
    wake_.cancel();
  }

  // Ends write_loop without a close frame and leaves queued texts unsent, for use once the reading
  // side has ended.
  void finish() {
    finished_ = true;
    wake_.cancel();
  }

  websocket::stream<Stream>& ws() { return ws_; }

  // The only writer of the socket: queued frames in order, a ping when one
  // is asked for or after `keep_alive` of quiet, and the close frame last.
  awaitable<void> write_loop() {
    // The loop is spawned detached and upgrade may return before it ends, so it holds the peer
    // itself.
    auto self = this->shared_from_this();
    while (!finished_) {
      while (!queue_.empty() && !finished_) {
        // The text moves into the coroutine's frame because its bytes must stay in place until the
        // write is done, while send may add to the queue or clear it meanwhile.
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= text.size();
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        if (ec) co_return;
      }
      if (finished_) co_return;
      if (closing_) {
        websocket::close_reason cr(websocket::close_code::normal, reason_);
        // The wording of the reason picks the code: one that begins with "unreadable" closes as
        // bad_payload, any other as normal. Changing such a text changes what the client is told.
        if (reason_.rfind("unreadable", 0) == 0) cr.code = websocket::close_code::bad_payload;
        auto [ec] = co_await ws_.async_close(cr, kTuple);
        (void)ec;
        co_return;
      }
      if (ping_due_) {
        // Cleared before the await, so that a ping asked for while this one is being sent is not
        // lost.
        ping_due_ = false;
        auto [pe] = co_await ws_.async_ping({}, kTuple);
        if (pe) co_return;
        continue;
      }
      // Cancelling wake_ has no effect when nothing waits on it. The checks above and this wait
      // must therefore have no other await between them, or a wake-up in the gap would be missed
      // until `keep_alive` had passed.
      wake_.expires_after(options_.keep_alive);
      auto [ec] = co_await wake_.async_wait(kTuple);
      // No error means the time ran out in quiet, so a ping is due. A cancelled wait comes back
      // with an error, and the loop starts over to find out what was asked.
      if (!ec && queue_.empty() && !closing_ && !finished_) {
        auto [pe] = co_await ws_.async_ping({}, kTuple);
        if (pe) co_return;
      }
    }
  }

 private:
  websocket::stream<Stream> ws_;
  // Doubles as the keep-alive timer and as the signal by which the other methods wake write_loop.
  asio::steady_timer wake_;
  const HttpOptions& options_;
  base::LogGate& slow_log_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  // closing_ means that a close frame is still to be sent, finished_ that nothing more is.
  bool closing_ = false;
  bool finished_ = false;
  bool ping_due_ = false;
  std::string reason_;
};

// ---- the server ---------------------------------------------------------------

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // The limiter is built from the member `options`, as `o` has been moved from by then. That
  // relies on `options` being declared before `limiter`.
  Impl(asio::io_context& io, HttpOptions o, Service& s, RestBindings r, UnixClock c)
      : io(io), options(std::move(o)), service(s), rest(std::move(r)), clock(std::move(c)), acceptor(io),
        ticker(io), accept_wait(io), tls(asio::ssl::context::tls_server), limiter(options.rate_limits) {}

  asio::io_context& io;
  HttpOptions options;
  Service& service;
  RestBindings rest;
  UnixClock clock;
  tcp::acceptor acceptor;
  asio::steady_timer ticker;
  asio::steady_timer accept_wait;
  asio::ssl::context tls;
  RateLimiter limiter;
  bool use_tls = false;
  bool stopped = false;
  // All open connections: in a TLS handshake, between requests, being served, or upgraded.
  std::size_t connections = 0;
  std::size_t open_files = 0;  // downloads being sent: a descriptor each
  std::size_t capacity = 0;    // connections and files at once
  // The connections waiting for a request (or their TLS handshake), the
  // longest waiting first, each with what closes it.
  std::map<std::uint64_t, std::function<void()>> waiting;
  // Numbers only grow, so the first entry of `waiting` is the one that has waited longest.
  std::uint64_t next_waiting = 0;
  // One gate for each kind of message, so that a flood of one does not silence the others.
  base::LogGate accept_log{std::chrono::seconds(10)};
  base::LogGate full_log{std::chrono::seconds(10)};
  base::LogGate limit_log{std::chrono::seconds(10)};
  base::LogGate per_address_log{std::chrono::seconds(10)};
  base::LogGate upgraded_log{std::chrono::seconds(10)};
  base::LogGate slow_log{std::chrono::seconds(10)};
  std::unordered_map<std::string, std::size_t> per_address;  // open connections by rate_key
  std::size_t upgraded = 0;                                  // open signalling sockets
  std::map<std::uint64_t, std::function<void()>> closers;  // every open signalling socket
  std::uint64_t next_closer = 0;
  // Upgrades of a computer that wait for its holder's answer, by the holder.
  std::multimap<ConnId, asio::steady_timer*> answer_waits;

  // Something came from host socket `conn`, or it has gone: the upgrades
  // that wait for its answer look again.
  void wake_answer_waits(ConnId conn) {
    auto [from, to] = answer_waits.equal_range(conn);
    // Cancelling only schedules the waiting coroutines. They take their entries out later, so the
    // range does not change during this loop.
    for (auto it = from; it != to; ++it) it->second->cancel();
  }

  // A computer that its holder keeps: the holder was asked whether it is
  // still there. Waits for its answer, or for the time it has to give one:
  // the upgrade is refused as before when it answers, and goes on when it
  // stays silent or goes.
  awaitable<ApiResult<HostGrant>> await_holder(ConnId holder, std::optional<std::string> bearer,
                                               ApiResult<HostGrant> refused) {
    asio::steady_timer look(io);
    auto listed = answer_waits.emplace(holder, &look);
    // The map points to a timer in this coroutine's frame, so the entry has to go on every way
    // out, an exception included. `unlist` is declared after `look` and is thus destroyed first.
    struct Unlist {
      std::multimap<ConnId, asio::steady_timer*>& waits;
      std::multimap<ConnId, asio::steady_timer*>::iterator it;
      ~Unlist() { waits.erase(it); }
    } unlist{answer_waits, listed};
    // The service counts the time in whole seconds: a second more here.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(service.options().holder_answer_time + 1);
    while (!stopped) {
      look.expires_after(std::chrono::milliseconds(250));
      // Expired or cancelled makes no difference here: either way it is time to look again.
      co_await look.async_wait(kTuple);
      if (stopped) break;
      auto again = service.authorize_host(bearer, clock());
      // Ends when the grant is given, when the holder is no longer being asked, or when the time
      // is up. Each returns the service's latest answer, which may still be a refusal; `refused`
      // itself is returned only if the server stops.
      if (std::holds_alternative<HostGrant>(again) || !service.holder_asked(holder) ||
          std::chrono::steady_clock::now() >= give_up)
        co_return again;
    }
    co_return refused;
  }

  http::response<http::string_body> reply(const http::request<http::string_body>& req, HttpReply r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::server, "tolvexan-server");
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(r.body);
    // Sets the content length from the body, so it must come after the body is in place.
    res.prepare_payload();
    return res;
  }

  HttpReply error_reply(unsigned status, const std::string& message) {
    return {status, "application/json", rest.error_body(message)};
  }

  // Leaves the path and query percent-encoded; whoever uses a part decodes it. An Authorization
  // header of another scheme leaves `bearer` empty, just as a missing one does.
  HttpCall make_call(const http::request<http::string_body>& req, const std::string& address) {
    HttpCall call;
    call.method = std::string(req.method_string());
    std::string_view target = req.target();
    auto q = target.find('?');
    call.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) call.query = std::string(target.substr(q + 1));
    if (auto it = req.find(http::field::authorization); it != req.end()) call.bearer = bearer_of(it->value());
    if (auto it = req.find(http::field::content_type); it != req.end()) call.content_type = std::string(it->value());
    call.body = req.body();
    call.address = address;
    return call;
  }

  // The order counts: "/api/updates/" also begins with "/api/" and has to be tried first. An empty
  // result from the REST bindings falls through to the 404 at the end.
  HttpReply route(const HttpCall& call, std::int64_t now) {
    if (call.path == "/link") return link_page(service, call, now);
    if (call.path.rfind("/api/updates/", 0) == 0) {
      if (call.method != "GET") return error_reply(405, "method not allowed");
      return update_manifest(options.updates_dir, call.path.substr(13), rest.error_body);
    }
    if (call.path.rfind("/api/", 0) == 0) {
      if (auto r = rest.handle(service, call, now)) return std::move(*r);
    }
    if (call.path == "/" && call.method == "GET")
      return {200, "text/plain; charset=utf-8", "tolvexan-server\n"};
    return error_reply(404, "not found");
  }

  // A connection's place among the waiting ones while it is in scope.
  class Waiting {
   public:
    Waiting(Impl& impl, TcpStream& stream) : impl_(impl), id_(impl.next_waiting++) {
      // The entry refers to the stream, so the stream must neither move nor go away while it is
      // listed.
      impl.waiting.emplace(id_, [&stream] { stream.close(); });
    }
    // Erases by number because close_longest_waiting may have taken the entry out already; erasing
    // a missing number does nothing.
    ~Waiting() { impl_.waiting.erase(id_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Impl& impl_;
    std::uint64_t id_;
  };

  // Closes the connection that has waited longest for a request, to give
  // its descriptor to a new one; false when none waits.
  bool close_longest_waiting() {
    if (waiting.empty()) return false;
    // Taken out of the map before it is closed, so that the next call picks another connection
    // even if this one's coroutine has not run yet.
    auto close = std::move(waiting.begin()->second);
    waiting.erase(waiting.begin());
    close();
    return true;
  }

  // Writes a whole message, giving up when the client takes none of it for
  // `write_stall` (a client that never reads would hold its connection and
  // a download's file for good).
  template <typename Stream, bool isRequest, typename Body, typename Fields>
  awaitable<beast::error_code> write_message(Stream& stream, http::message<isRequest, Body, Fields>& message) {
    http::serializer<isRequest, Body, Fields> serializer(message);
    beast::error_code ec;
    auto& lowest = beast::get_lowest_layer(stream);
    while (!ec && !serializer.is_done()) {
      // Set anew for each part, so a slow client may take as long as it likes over the whole,
      // provided each part gets through within `write_stall`.
      lowest.expires_after(options.write_stall);
      auto [we, n] = co_await http::async_write_some(stream, serializer, kTuple);
      ec = we;
    }
    // Otherwise the last part's deadline would run on into whatever the stream does next.
    lowest.expires_never();
    co_return ec;
  }

  template <typename Stream>
  awaitable<void> serve(Stream stream, std::string address) {
    // Lives as long as the connection, because a read may already bring in the start of the next
    // request. The parser is made anew each time, as it takes one message only.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);
      // One deadline for the whole request, the quiet before it included. Bytes that arrive do not
      // extend it.
      beast::get_lowest_layer(stream).expires_after(options.request_time);
      std::optional<Waiting> mark(std::in_place, *this, beast::get_lowest_layer(stream));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      // From here the connection can no longer be closed to make room, so a request that has been
      // received gets its answer.
      mark.reset();
      if (ec) {
        if (!beast::get_lowest_layer(stream).socket().is_open()) break;  // closed to make room
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          // There is no finished request to answer, so an empty HTTP/1.1 one gives reply its
          // version. Keep-alive is off because the rest of the failed message could not be told
          // from a next request.
          http::request<http::string_body> dummy{http::verb::get, "/", 11};
          dummy.keep_alive(false);
          auto res = reply(dummy, error_reply(413, "the request is too large"));
          co_await write_message(stream, res);
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated &&
                   ec != asio::error::operation_aborted) {
          // The errors ruled out above mean that the connection timed out or was ended, so they
          // get no answer. What remains is told to the client.
          http::request<http::string_body> dummy{http::verb::get, "/", 11};
          dummy.keep_alive(false);
          auto res = reply(dummy, error_reply(400, "bad request: " + ec.message()));
          co_await write_message(stream, res);
        }
        break;
      }
      http::request<http::string_body> req = parser.release();
      // The service's own work is not timed; write_message sets a deadline again for the answer.
      beast::get_lowest_layer(stream).expires_never();
      // Comes before upgrades and downloads are told apart, so those count towards the limit too.
      if (!limiter.allow(address, std::chrono::steady_clock::now())) {
        if (limit_log.allow(std::chrono::steady_clock::now()))
          TVX_WARN(kHttpServerLog, "too many requests from {}; refused (and {} more since the last report)", address,
                   limit_log.held_back());
        auto res = reply(req, error_reply(429, "too many requests; wait a few minutes"));
        if (co_await write_message(stream, res) || !res.keep_alive()) break;
        continue;
      }
      if (websocket::is_upgrade(req)) {
        // The stream moves away here, so this coroutine has nothing left to shut down and must not
        // touch it again.
        co_await upgrade(std::move(stream), std::move(req), address);
        co_return;
      }
      const std::int64_t now = clock();
      HttpCall call = make_call(req, address);
      if (call.method == "GET" && call.path.rfind("/download/", 0) == 0) {
        // In a path '+' is an ordinary character, so "a+b" keeps its plus and only the percent
        // codes are decoded.
        auto file = open_download(options.updates_dir, percent_decode(call.path.substr(10), false));
        if (file) {
          http::response<http::file_body> res{http::status::ok, req.version()};
          res.set(http::field::server, "tolvexan-server");
          res.set(http::field::content_type, "application/octet-stream");
          res.keep_alive(req.keep_alive());
          res.body() = std::move(*file);
          res.prepare_payload();
          ++open_files;
          auto we = co_await write_message(stream, res);
          // Closed before the count goes down, so that the place is not given away while the
          // descriptor is still in use.
          res.body().close();
          --open_files;
          if (we || !req.keep_alive()) break;
          continue;
        }
        auto res = reply(req, error_reply(404, "no such file"));
        if (co_await write_message(stream, res) || !req.keep_alive()) break;
        continue;
      }
      auto res = reply(req, route(call, now));
      if (co_await write_message(stream, res) || !res.keep_alive()) break;
    }
    // Only the sending side is shut, which lets the client still read the last answer. The socket
    // itself closes with the stream.
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      // A TLS shutdown waits for the client's own closing message, so it gets a limit of two
      // seconds.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(kTuple);
    }
  }

  template <typename Stream>
  awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& req, unsigned status,
                         const std::string& message) {
    auto res = reply(req, error_reply(status, message));
    // reply has taken over the request's keep-alive wish. It is overruled here, since the callers
    // drop the stream after a refusal.
    res.keep_alive(false);
    co_await write_message(stream, res);
  }

  // Settles the credentials and the room while the connection still speaks HTTP, so that a refusal
  // is a normal answer with a status. The service learns of the socket only after the handshake,
  // so a handshake that fails leaves nothing to detach.
  template <typename Stream>
  awaitable<void> upgrade(Stream stream, http::request<http::string_body> req, std::string address) {
    const std::int64_t now = clock();
    HttpCall call = make_call(req, address);
    enum class Role { host, viewer } role;
    HostGrant grant;
    std::string session;
    if (call.path == "/ws/host") {
      auto g = service.authorize_host(call.bearer, now);
      // Only a 409 leads to asking the holder. A holder of 0 means that there is none to ask, and
      // the first refusal stands.
      if (auto* f = std::get_if<ApiFailure>(&g); f && f->status == 409) {
        if (const ConnId holder = service.ask_holder(call.bearer, now))
          g = co_await await_holder(holder, call.bearer, g);
      }
      if (auto* f = std::get_if<ApiFailure>(&g)) {
        co_await refuse(stream, req, f->status, f->message);
        co_return;
      }
      role = Role::host;
      grant = std::get<HostGrant>(g);
    } else if (call.path == "/ws/view") {
      session = query_value(call.query, "session").value_or("");
      if (service.authorize_viewer(call.bearer, session) == ViewerGrant::refused) {
        co_await refuse(stream, req, 401, "sign in again: this credential is not valid");
        co_return;
      }
      role = Role::viewer;
    } else {
      co_await refuse(stream, req, 404, "not found");
      co_return;
    }

    // Signalling sockets are never let go to make room: they may take three
    // quarters of the places, the rest stays for requests.
    if (upgraded >= capacity - capacity / 4) {
      if (upgraded_log.allow(std::chrono::steady_clock::now()))
        TVX_WARN(kHttpServerLog, "{} signalling sockets open: refused one more (and {} more since the last report)",
                 upgraded, upgraded_log.held_back());
      co_await refuse(stream, req, 503, "the server is full; try again in a few minutes");
      co_return;
    }
    ++upgraded;
    // Gives the place back on every way out of the coroutine, a failed handshake or an exception
    // included.
    struct Upgraded {
      std::size_t& count;
      ~Upgraded() { --count; }
    } counted{upgraded};
    auto peer = std::make_shared<WsPeer<Stream>>(websocket::stream<Stream>(std::move(stream)), options, slow_log);
    auto& ws = peer->ws();
    // The WebSocket stream keeps its own timeouts from here on; a deadline left on the layer below
    // would cut a live socket.
    beast::get_lowest_layer(ws).expires_never();
    // Requests are not held to a byte rate; the budget starts with the upgrade.
    beast::get_lowest_layer(ws).rate_policy().limit(options.read_rate, options.read_burst);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.request_time;
    // Idle means nothing at all from the client, its answers to the pings
    // included: without the stream's own pings it would count only whole
    // messages, and close a live session's quiet signalling at the limit.
    timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_limit);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(options.frame_limit);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tolvexan-server"); }));
    // serve has already read the upgrade request, so it is handed over here and not read from the
    // socket.
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) co_return;

    // The closer must not keep a peer alive that is otherwise gone, hence the weak pointer.
    std::weak_ptr<WsPeer<Stream>> weak = peer;
    const std::uint64_t closer = next_closer++;
    closers[closer] = [weak] {
      if (auto p = weak.lock()) p->close("the server is stopping");
    };
    const ConnId conn = role == Role::host ? service.attach_host(grant, peer, clock())
                                           : service.attach_viewer(session, peer, clock());
    // Started after the attach: what the service sends while attaching waits in the queue and goes
    // out first. It also starts when conn is 0, so that a close asked for by the service still
    // reaches the client.
    asio::co_spawn(ws.get_executor(), peer->write_loop(), asio::detached);
    if (role == Role::host && conn != 0) {
      // A pong (or a ping) from the host answers whether it is still there.
      ws.control_callback([this, conn](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) return;
        service.host_heard(conn, clock());
        wake_answer_waits(conn);
      });
    }

    beast::flat_buffer buffer;
    for (;;) {
      auto [re, n] = co_await ws.async_read(buffer, kTuple);
      if (re) {
        if (re == websocket::error::message_too_big) TVX_DEBUG(kHttpServerLog, "a signalling frame was too large");
        break;
      }
      // Without a connection number the frames have no receiver and are dropped. Reading goes on
      // because the client's answer to a close frame is handled within a read.
      if (conn == 0) {
        buffer.consume(buffer.size());
        continue;
      }
      if (!ws.got_text()) {
        buffer.consume(buffer.size());
        peer->close("only text frames are taken here");
        // Goes on reading after asking for the close, until the closing handshake or an error ends
        // the loop.
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (role == Role::host) {
        service.host_frame(conn, text, clock());
        wake_answer_waits(conn);
      } else {
        service.viewer_frame(conn, text, clock());
      }
    }
    // The service is told first, so that an upgrade waiting for this host finds it gone when it
    // looks again.
    if (conn != 0) {
      if (role == Role::host) {
        service.host_closed(conn, clock());
        wake_answer_waits(conn);
      } else {
        service.viewer_closed(conn, clock());
      }
    }
    closers.erase(closer);
    // The read has failed, so the connection is over; this wakes write_loop from its wait, and it
    // lets go of the peer.
    peer->finish();
  }

  awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // Counts failures for lack of resources in a row, which accept_pause uses to choose the wait.
    // Any accepted connection sets it back to zero.
    unsigned failures = 0;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (accept_log.allow(std::chrono::steady_clock::now()))
          TVX_WARN(kHttpServerLog, "accept: {} (like it {} more times since the last report)", ec.message(),
                   accept_log.held_back());
        // Other errors are no reason to wait, so the next accept follows at once.
        if (!base::out_of_resources(ec)) continue;
        // Out of descriptors: one that waits for a request makes room for
        // the next client, or else the next try waits; the clients stay
        // queued meanwhile.
        if (close_longest_waiting()) continue;
        accept_wait.expires_after(base::accept_pause(++failures));
        co_await accept_wait.async_wait(kTuple);
        if (stopped) co_return;
        continue;
      }
      failures = 0;
      beast::error_code aec;
      // Fails if the client has already left. All such connections share the address "unknown" and
      // its count.
      auto endpoint = socket.remote_endpoint(aec);
      std::string address = aec ? std::string("unknown") : endpoint.address().to_string();
      // Before making room: one address's flood takes no one else's place.
      std::string key = rate_key(address);
      if (auto it = per_address.find(key);
          it != per_address.end() && it->second >= options.max_connections_per_address) {
        if (per_address_log.allow(std::chrono::steady_clock::now()))
          TVX_WARN(kHttpServerLog, "{} connections from {}: refused one more (and {} more since the last report)",
                   it->second, address, per_address_log.held_back());
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // A connection closed to make room stays counted until its coroutine ends, so the total can
      // stand above the capacity for a moment.
      if (connections + open_files >= capacity && !close_longest_waiting()) {
        if (full_log.allow(std::chrono::steady_clock::now()))
          TVX_WARN(kHttpServerLog, "{} connections, all busy: refused a client (and {} more since the last report)",
                   connections, full_log.held_back());
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // Sends small signalling frames at once, without waiting to gather more data. If the option
      // cannot be set, the connection goes on without it.
      socket.set_option(tcp::no_delay(true), aec);
      // Counted here and undone in the completion handler below, which runs however the coroutine
      // ends, an exception included. The handler also holds Impl, so the counters outlive the
      // connection.
      ++connections;
      ++per_address[key];
      asio::co_spawn(
          io, handle(std::move(socket), std::move(address)),
          [self, key = std::move(key)](std::exception_ptr e) {
            --self->connections;
            // An entry is erased at zero, so that the map holds only addresses with open
            // connections.
            if (auto it = self->per_address.find(key); it != self->per_address.end() && --it->second == 0)
              self->per_address.erase(it);
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& ex) {
                TVX_ERROR(kHttpServerLog, "connection: {}", ex.what());
              }
            }
          });
    }
  }

  awaitable<void> handle(tcp::socket socket, std::string address) {
    if (!use_tls) {
      co_await serve(TcpStream(std::move(socket)), std::move(address));
      co_return;
    }
    beast::ssl_stream<TcpStream> stream(TcpStream(std::move(socket)), tls);
    // A client that connects and then stays silent is ended by this deadline, or sooner if its
    // place is needed.
    beast::get_lowest_layer(stream).expires_after(options.request_time);
    std::optional<Waiting> mark(std::in_place, *this, beast::get_lowest_layer(stream));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    mark.reset();
    if (ec) {
      TVX_DEBUG(kHttpServerLog, "TLS handshake: {}", ec.message());
      co_return;
    }
    co_await serve(std::move(stream), std::move(address));
  }

  awaitable<void> tick_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      ticker.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await ticker.async_wait(kTuple);
      if (ec || stopped) co_return;
      // The pause starts after the last tick has finished, so ticks come slightly more than a
      // second apart. The time is passed along and should be used in place of counting ticks.
      service.tick(clock());
    }
  }
};

HttpServer::HttpServer(asio::io_context& io, HttpOptions options, Service& service, RestBindings rest,
                       UnixClock clock)
    : impl_(std::make_shared<Impl>(io, std::move(options), service, std::move(rest), std::move(clock))) {}

HttpServer::~HttpServer() { stop(); }

// Returns the port actually bound, which the system picks if the option is 0. The certificate and
// key are read first, so a bad file is reported before any port is opened.
Result<std::uint16_t> HttpServer::start() {
  auto& im = *impl_;
  if (im.options.cert || im.options.key) {
    if (!im.options.cert || !im.options.key) return Error("--cert and --key go together");
    beast::error_code ec;
    // Rules out everything older than TLS 1.2.
    im.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    im.tls.use_certificate_chain_file(im.options.cert->string(), ec);
    if (ec) return Error(ec.message()).context("reading the certificate " + im.options.cert->string());
    im.tls.use_private_key_file(im.options.key->string(), asio::ssl::context::pem, ec);
    if (ec) return Error(ec.message()).context("reading the key " + im.options.key->string());
    im.use_tls = true;
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(im.options.address, ec);
  if (ec) return Error(fmt::format("not an IP address: {}", im.options.address));
  tcp::endpoint endpoint(address, im.options.port);
  im.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it worked, so `ec` keeps the first failure for the
  // message below.
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message()).context(fmt::format("listening on {}:{}", im.options.address, im.options.port));
  const auto port = im.acceptor.local_endpoint().port();
  // accept_loop and upgrade compare with this, so it must be set before the loop is spawned.
  im.capacity = std::min(im.options.max_connections, descriptor_room());
  asio::co_spawn(im.io, impl_->accept_loop(), asio::detached);
  asio::co_spawn(im.io, impl_->tick_loop(), asio::detached);
  return port;
}

// Only the first call has an effect, so the destructor may follow an explicit stop. HTTP requests
// in progress are not cut short, and the coroutines still need the io context to run in order to
// end.
void HttpServer::stop() {
  if (!impl_ || impl_->stopped) return;
  // Set before the cancels, so that the coroutines they wake find it.
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->ticker.cancel();
  impl_->accept_wait.cancel();
  // Works on a copy, so that the loop does not depend on the map staying unchanged while the
  // closers run.
  auto closers = impl_->closers;
  for (auto& [_, c] : closers) c();
}

// Counts signalling sockets and unfinished TLS handshakes too, but not the files being sent.
std::size_t HttpServer::open_connections() const { return impl_->connections; }

}  // namespace tolvexan::server
