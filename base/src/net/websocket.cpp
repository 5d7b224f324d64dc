/*
 * Opens a client WebSocket and runs its receive, send and close on a strand. run_connect checks
 * the URL and the header values, connects, does the TLS handshake for wss and calls upgrade, which
 * performs the WebSocket handshake and then lifts the deadline. A WebSocket is a handle to a
 * shared Impl that hides whether the stream is plain or TLS; StreamImpl does the work for both.
 * Once connected, the stream and the sending flag have no lock but the strand, so code that
 * touches either must run there, as on_strand arranges.
 */
#include "base/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>
#include <memory>

#include "base/net/connect.hpp"

namespace tolvexan::base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Clock;

namespace {

// upgrade writes this text and refused_upgrade_status matches it, expecting the status number
// directly after it.
constexpr std::string_view refused_prefix = "the server refused the WebSocket upgrade with HTTP ";

// Code 1000 with the reason "bye" gives "the server closed the connection (1000 bye)"; without a
// code the parentheses are left out.
Error closed_error(const websocket::close_reason& reason) {
  std::string text = "the server closed the connection";
  if (reason.code != websocket::close_code::none) {
    text += " (" + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    text += ")";
  }
  return Error(std::move(text), std::string(kind_closed));
}

}  // namespace

// Reads the status back out of the message that upgrade wrote: "... with HTTP 401 Unauthorized"
// gives 401, as from_chars stops at the space. It looks at the last entry of the error's chain, so
// entries before that one do not disturb it.
std::optional<std::uint16_t> refused_upgrade_status(const Error& e) {
  if (!e.is(kind_upgrade_refused)) return std::nullopt;
  const std::string& inner = e.chain().back();
  if (inner.rfind(refused_prefix, 0) != 0) return std::nullopt;
  unsigned status = 0;
  const char* begin = inner.data() + refused_prefix.size();
  auto [end, ec] = std::from_chars(begin, inner.data() + inner.size(), status);
  if (ec != std::errc{} || end == begin || status > 999) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

// The operations behind a WebSocket, independent of the stream's type. Results travel in an
// optional because co_spawn needs a default-constructed value to deliver beside an exception,
// which a Result need not offer. The overrides return a filled optional on every path, so receive,
// send and close dereference it without a test.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  // Each runs on `strand`.
  virtual Task<std::optional<Result<std::string>>> do_receive() = 0;
  virtual Task<std::optional<Result<void>>> do_send(std::string text) = 0;
  virtual Task<std::optional<Result<void>>> do_close() = 0;
  virtual void set_control_callback(std::function<void()> callback) = 0;
  Executor strand;
  std::shared_ptr<detail::ssl::context> tls;  // outlives the stream of the derived part
};

namespace {

template <typename Stream>
struct StreamImpl final : WebSocket::Impl, std::enable_shared_from_this<StreamImpl<Stream>> {
  // The first argument becomes the strand member and the others build the stream. run_connect
  // passes the strand twice, so the stream's own completions run on it too.
  template <typename... A>
  explicit StreamImpl(Executor s, A&&... a) : ws(std::forward<A>(a)...) {
    strand = std::move(s);
  }

  Task<std::optional<Result<std::string>>> do_receive() override {
    // Keeps the stream alive while the read is suspended, even if the last WebSocket handle goes
    // away meanwhile.
    auto self = this->shared_from_this();
    for (;;) {
      // A new buffer for each message: async_read appends, so a reused one would put the bytes of
      // a skipped binary message in front of the next text.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == websocket::error::closed) co_return Result<std::string>(closed_error(ws.reason()));
      // The end of the stream without a close frame is a closed connection too.
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        co_return Result<std::string>(Error("the server closed the connection", std::string(kind_closed)));
      }
      if (ec) {
        co_return Result<std::string>(Error("the WebSocket connection broke: " + ec.message(),
                                            ec == beast::error::timeout ? std::string(kind_timed_out) : "io"));
      }
      if (!ws.got_text()) continue;  // binary messages carry nothing for us (pings and pongs never get here)
      co_return Result<std::string>(beast::buffers_to_string(buffer.data()));
    }
  }

  Task<std::optional<Result<void>>> do_send(std::string text) override {
    auto self = this->shared_from_this();
    // Beast permits one outstanding write, so a send that overlaps another fails at once and is
    // not queued. A plain bool is enough because the strand runs one handler at a time.
    if (sending) co_return Result<void>(Error("a WebSocket send is already in progress", "busy"));
    sending = true;
    ws.text(true);
    // The write refers to `text` without copying it; as a coroutine parameter it stays in the
    // frame until the write has ended.
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Cleared before the result is examined, so that after a failed write the next send reports
    // the stream's real error and not "busy".
    sending = false;
    if (ec == websocket::error::closed) co_return Result<void>(closed_error(ws.reason()));
    if (ec) co_return Result<void>(Error("cannot send on the WebSocket: " + ec.message(), "io"));
    co_return Result<void>{};
  }

  // Closing a socket that is no longer open succeeds, and so does a close that finds the stream
  // closed on the way; a caller may therefore close twice.
  Task<std::optional<Result<void>>> do_close() override {
    auto self = this->shared_from_this();
    if (!ws.is_open()) co_return Result<void>{};
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != websocket::error::closed) {
      co_return Result<void>(Error("cannot close the WebSocket: " + ec.message(), "io"));
    }
    co_return Result<void>{};
  }

  // Replaces the callback set before; an empty function is accepted and does nothing. Frame type
  // and payload are not passed on. Beast calls it while reading, on the strand, so a slow callback
  // holds up the socket's other operations.
  void set_control_callback(std::function<void()> callback) override {
    ws.control_callback([callback = std::move(callback)](websocket::frame_type, beast::string_view) {
      if (callback) callback();
    });
  }

  websocket::stream<Stream> ws;
  bool sending = false;
};

// The stream below the WebSocket must be connected, and for wss through its TLS handshake. The
// decorator and the message limit are set first so that they are in force from the handshake on.
template <typename Impl>
Task<Result<void>> upgrade(Impl& impl, const Url& url, const std::string& auth, const WebSocketOptions& options) {
  auto& ws = impl.ws;
  // The decorator stays in the stream after this call, so it owns copies of its strings.
  ws.set_option(websocket::stream_base::decorator([auth, ua = options.user_agent](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, ua);
    if (!auth.empty()) req.set(beast::http::field::authorization, auth);
  }));
  // A longer message makes the receive that meets it fail.
  ws.read_message_max(options.max_message_bytes);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.authority(), url.target, asio::as_tuple(asio::use_awaitable));
  // The server's answer is in `response` even when it declines, which is where the status and the
  // reason come from.
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(response.reason());
    if (reason.empty()) reason = std::string(status_reason(response.result_int()));
    co_return Error(std::string(refused_prefix) + std::to_string(response.result_int()) + " " + reason,
                    std::string(kind_upgrade_refused));
  }
  if (ec) co_return detail::transport_error(ec, "WebSocket upgrade failed at", url);
  // The deadline covered the opening only; from here the connection stays
  // open as long as the peers want.
  beast::get_lowest_layer(ws).expires_never();
  // Beast's WebSocket layer has timers apart from the TCP expiry. With these off a quiet peer is
  // not dropped, and no pings are sent to test it.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_return Result<void>{};
}

Task<Result<WebSocket>> run_connect(std::string url_text, std::string bearer, WebSocketOptions options) {
  // Taken before the first step, so resolving, connecting, TLS and the upgrade share one time
  // limit.
  auto deadline = Clock::now() + options.deadline;
  TVX_CO_TRY(auto url, parse_url(url_text));
  if (url.scheme != Scheme::ws && url.scheme != Scheme::wss) {
    co_return Error("invalid URL \"" + url_text + "\": the scheme must be ws or wss", "invalid_url");
  }
  TVX_CO_CHECK(detail::check_transport(url));
  std::string auth;
  if (!bearer.empty()) {
    auth = "Bearer " + bearer;
    TVX_CO_CHECK(check_header_value(auth));
  }
  // Options come with each connect, so the user agent is checked each time, before anything is
  // opened.
  TVX_CO_CHECK(check_header_value(options.user_agent));
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  if (url.secure()) {
    TVX_CO_TRY(auto tls, detail::make_tls_context(options.trust));
    using Impl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;
    auto impl = std::make_shared<Impl>(strand, strand, *tls);
    TVX_CO_CHECK(co_await detail::connect_tcp(beast::get_lowest_layer(impl->ws), url, deadline));
    TVX_CO_CHECK(co_await detail::tls_handshake(impl->ws.next_layer(), url));
    TVX_CO_CHECK(co_await upgrade(*impl, url, auth, options));
    // On an earlier exit the local context, declared before `impl`, is destroyed after the stream
    // that uses it. From here on the socket must hold it, as this frame ends.
    impl->tls = std::move(tls);
    co_return WebSocket(std::move(impl));
  }
  using Impl = StreamImpl<beast::tcp_stream>;
  auto impl = std::make_shared<Impl>(strand, strand);
  TVX_CO_CHECK(co_await detail::connect_tcp(impl->ws.next_layer(), url, deadline));
  TVX_CO_CHECK(co_await upgrade(*impl, url, auth, options));
  co_return WebSocket(std::move(impl));
}

// Runs `op` on the socket's strand for the awaiting task. The task's
// cancellation is posted to the strand and emitted there on a signal that the
// post holds, as do the task and `op` itself: a cancellation that crosses the
// end of `op` finds the signal alive, and the emit never races `op`.
template <typename R>
Task<R> on_strand(const Executor& strand, Task<R> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  // A task started without cancellation has no connected slot; `op` then simply runs to its end.
  if (auto slot = state.slot(); slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  // Signal and `op` are parameters, not captures: parameters move into the coroutine's frame,
  // while captures would stay in the lambda object and could be gone before the coroutine ends.
  auto keep = [](std::shared_ptr<asio::cancellation_signal>, Task<R> op) -> Task<R> { co_return co_await std::move(op); };
  // The signal's slot takes the place of the awaiting task's own, so a cancellation reaches `op`
  // through the post above and not directly from the thread that cancels.
  co_return co_await asio::co_spawn(strand, keep(signal, std::move(op)),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace

// Copies both views at the call, because the task may start after the caller's text is gone.
Task<Result<WebSocket>> WebSocket::connect(std::string_view url, std::string_view bearer, WebSocketOptions options) {
  return run_connect(std::string(url), std::string(bearer), std::move(options));
}

// The body starts only when the task is awaited, so the WebSocket must exist until then; after
// that the copy of `impl_` keeps the connection alive. Callers keep to one receive at a time,
// since Beast permits a single outstanding read.
Task<Result<std::string>> WebSocket::receive() const {
  auto impl = impl_;
  auto op = impl->do_receive();
  auto r = co_await on_strand(impl->strand, std::move(op));
  co_return std::move(*r);
}

// May overlap a pending receive: the two take turns on the strand, and Beast permits one write
// beside one read.
Task<Result<void>> WebSocket::send(std::string text) const {
  auto impl = impl_;
  auto op = impl->do_send(std::move(text));
  auto r = co_await on_strand(impl->strand, std::move(op));
  co_return std::move(*r);
}

// Installs the callback at once when called on the strand, otherwise some time after the return.
// The stream stores it, so a callback that holds a copy of this WebSocket keeps the connection
// alive until it is replaced.
void WebSocket::on_control_frame(std::function<void()> callback) const {
  asio::dispatch(impl_->strand, [impl = impl_, callback = std::move(callback)]() mutable {
    impl->set_control_callback(std::move(callback));
  });
}

Task<Result<void>> WebSocket::close() const {
  auto impl = impl_;
  auto op = impl->do_close();
  auto r = co_await on_strand(impl->strand, std::move(op));
  co_return std::move(*r);
}

}  // namespace tolvexan::base::net
