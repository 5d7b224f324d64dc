/*
 * Runs the HTTP and WebSocket clients against a real server on the loopback address, in plain text
 * and over TLS. The server has its own thread and io_context; each accepted socket is wrapped in a
 * type-erased stream and served by a coroutine that records the request and then answers by mode.
 * Tests drive the client from a Runtime and compare what it returns with what the server recorded.
 * The certificate that the server presents is also the authority that trusting clients are given,
 * so both sides must use the same one.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base::net {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1, made fresh for the test run.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// The static is built on first use and shared by servers and clients, so the authority a client
// trusts matches the key the server signs with.
const TestCert& test_cert() {
  static const TestCert cert = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    // This pointer belongs to the certificate and must not be freed separately.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // An address is matched against an IP entry among the alternative names, so this extension is
    // what lets a client accept 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(san);
    // Marks the certificate as an authority, since clients receive it as extra_ca_pem.
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    // The signature covers the names, dates, key and extensions, so signing has to come after they
    // are set.
    X509_sign(x, key, EVP_sha256());
    auto to_text = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      // The pointer refers to memory inside the BIO, so the text is copied out before the BIO is
      // freed.
      long n = BIO_get_mem_data(bio, &data);
      std::string s(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      return s;
    };
    TestCert c;
    c.cert_pem = to_text([&](BIO* b) { PEM_write_bio_X509(b, x); });
    // No cipher or passphrase is given, so the key is written unencrypted and the server can load
    // it without a password callback.
    c.key_pem = to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
  }();
  return cert;
}

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// The server's end of a connection, plain or TLS, behind one type: the HTTP
// and WebSocket serving below is compiled once, not once for each stream
// type (each copy of Beast's composed operations is a large part of this
// file's compile). Reads and writes take the first buffer of a sequence
// that has room, as a read_some and a write_some may; the teardown at the
// end of a WebSocket is the one of the stream inside.
class ServerStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = std::function<void(beast::error_code, std::size_t)>;
  using TeardownHandler = std::function<void(beast::error_code)>;

  template <typename Stream>
  explicit ServerStream(Stream stream) : impl_(std::make_unique<Holder<Stream>>(std::move(stream))) {}

  executor_type get_executor() { return impl_->executor(); }

  // The operation may transfer less than the whole sequence. For buffers of 0, 100 and 50 bytes it
  // offers the 100, and Beast's composed read calls again for the rest.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { impl_->read_some(b, erase<IoHandler>(std::move(handler))); },
        token, first_with_room<boost::asio::mutable_buffer>(buffers));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // The lambda holds this object's address, so the ServerStream must stay in place until the
    // operation has started; serve keeps it in its coroutine frame.
    return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { impl_->write_some(b, erase<IoHandler>(std::move(handler))); },
        token, first_with_room<boost::asio::const_buffer>(buffers));
  }

  // Beast finds this friend by argument-dependent lookup when a WebSocket over a ServerStream
  // shuts down. Without it, Beast would not know how to end a stream type it has never seen.
  template <typename Handler>
  friend void async_teardown(beast::role_type role, ServerStream& s, Handler&& handler) {
    s.impl_->teardown(role, erase<TeardownHandler>(std::forward<Handler>(handler)));
  }
  // The hook that beast::close_socket looks up for a stream type of the user's own.
  friend void beast_close_socket(ServerStream& s) { s.impl_->close(); }

 private:
  // Virtual functions cannot be templates, so handlers cross this boundary as std::function, which
  // is why erase is needed.
  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type executor() = 0;
    virtual void read_some(boost::asio::mutable_buffer b, IoHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer b, IoHandler handler) = 0;
    virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;
    virtual void close() = 0;
  };
  template <typename Stream>
  struct Holder final : Impl {
    explicit Holder(Stream s) : stream(std::move(s)) {}
    executor_type executor() override { return stream.get_executor(); }
    void read_some(boost::asio::mutable_buffer b, IoHandler handler) override {
      stream.async_read_some(b, std::move(handler));
    }
    void write_some(boost::asio::const_buffer b, IoHandler handler) override {
      stream.async_write_some(b, std::move(handler));
    }
    void teardown(beast::role_type role, TeardownHandler handler) override {
      using beast::websocket::async_teardown;
      // The using declaration makes Beast's own overloads visible, and argument-dependent lookup
      // adds those that belong to the stream's type, so TLS and plain streams each get their own
      // ending.
      async_teardown(role, stream, std::move(handler));
    }
    // Reaches through a TLS layer to the socket and closes that, with no TLS goodbye.
    void close() override { beast::close_socket(beast::get_lowest_layer(stream)); }
    Stream stream;
  };

  // A handler, which may only be moved, as a function that may be copied.
  // The server runs on one thread: the handlers' own executors are that
  // thread's too.
  template <typename Function, typename Handler>
  static Function erase(Handler&& handler) {
    // std::function demands a copyable target. Copies of the function share this one handler
    // through the pointer.
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    // The handler is invoked as an rvalue and may be consumed, so the function must be called
    // once, even if several copies of it exist.
    return [held](auto... args) { std::move(*held)(args...); };
  }

  template <typename Buffer, typename Buffers>
  static Buffer first_with_room(const Buffers& buffers) {
    // Empty buffers are skipped because a zero-length read or write would complete without moving
    // data, and the caller would make no progress.
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    // Reached when the sequence is empty or has no room at all; the operation then runs with a
    // zero-length buffer.
    return Buffer();
  }

  // Held by pointer, so moving a ServerStream leaves the inner stream at the same address.
  std::unique_ptr<Impl> impl_;
};

// A small server on 127.0.0.1 (port 0) on a thread of its own.
class TestServer {
 public:
  // http answers one request through the handler, websocket upgrades and echoes, and silent
  // accepts connections without ever answering.
  enum class Mode { http, websocket, silent };

  // The acceptor is bound and listening once the initialisers have run, so port() is valid and
  // clients can connect as soon as the constructor returns. In http mode a handler must be given,
  // because serve calls it without checking.
  TestServer(Mode mode, bool tls, std::function<Response(const Request&)> handler = {})
      : mode_(mode), tls_(tls), handler_(std::move(handler)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls_) {
      tls_ctx_.use_certificate_chain(boost::asio::buffer(test_cert().cert_pem));
      tls_ctx_.use_private_key(boost::asio::buffer(test_cert().key_pem), ssl::context::pem);
    }
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even with accepts or reads still pending. The join must follow
  // before the members that the thread uses are destroyed.
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // Returns a copy taken under the lock, since the server thread may replace the stored request at
  // any moment.
  Request last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Serving is spawned rather than awaited, so a slow or idle connection does not hold up the next
  // accept.
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      if (mode_ == Mode::silent) {
        // Keeping the socket leaves the connection open. If it were dropped, the client would see
        // a close instead of running into its own timeout.
        held_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      if (tls_) {
        boost::asio::co_spawn(ioc_, serve_tls(std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(ioc_, serve(ServerStream(beast::tcp_stream(std::move(socket)))), boost::asio::detached);
      }
    }
  }

  boost::asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_ctx_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, boost::asio::as_tuple(boost::asio::use_awaitable));
    // A client that rejects the certificate ends up here. Only this connection's coroutine ends,
    // and the server goes on accepting.
    if (ec) co_return;
    co_await serve(ServerStream(std::move(stream)));
  }

  // Takes the stream by value, so the coroutine frame owns the connection and returning closes it.
  boost::asio::awaitable<void> serve(ServerStream stream) {
    beast::flat_buffer buffer;
    Request req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    {
      // Recorded before anything is sent, so a test that has its answer in hand can rely on
      // last_request() being that request.
      std::lock_guard lock(mutex_);
      last_ = req;
    }
    if (mode_ == Mode::http) {
      Response res = handler_(req);
      // Sets Content-Length from the body, so handlers need not do it. Without it the client could
      // not tell where the body ends from the headers.
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    // The token is checked before the upgrade, so a refusal is an ordinary HTTP response whose
    // status the client can report.
    if (req[bhttp::field::authorization] != "Bearer good") {
      Response res{bhttp::status::unauthorized, 11};
      res.body() = R"({"error":"bad token"})";
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    // The WebSocket borrows the stream by reference. It is declared later in the same frame and is
    // therefore destroyed first.
    beast::websocket::stream<ServerStream&> ws(stream);
    // The upgrade request was already read above, so it is passed in; the overload without it
    // would wait for another.
    auto [aec] = co_await ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (aec) co_return;
    for (;;) {
      // A fresh buffer for each message, because a read appends to what the buffer already holds.
      beast::flat_buffer msg;
      auto [rec, m] = co_await ws.async_read(msg, boost::asio::as_tuple(boost::asio::use_awaitable));
      // The client closing the connection also arrives as a read error, so this is the usual way
      // out of the loop.
      if (rec) co_return;
      std::string text = beast::buffers_to_string(msg.data());
      if (text == "close please") {
        // going_away is code 1001, the number that the client's closing message is expected to
        // show.
        co_await ws.async_close(beast::websocket::close_code::going_away, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      if (text == "two") {
        // A binary message and a ping ahead of the reply: the client drops both.
        ws.binary(true);
        // The length is explicit because the data starts with a zero byte, at which a plain C
        // string would end.
        std::string blob("\x00\x01\x02", 3);
        co_await ws.async_write(boost::asio::buffer(blob), boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await ws.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      // The message type stays set between writes, so it must be put back to text after the binary
      // message above.
      ws.text(true);
      std::string reply = "echo:" + text;
      co_await ws.async_write(boost::asio::buffer(reply), boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  Mode mode_;
  bool tls_;
  std::function<Response(const Request&)> handler_;
  // Declared ahead of the acceptor, which is constructed from it.
  boost::asio::io_context ioc_;
  ssl::context tls_ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  // Sockets of silent mode, kept open until the server is destroyed.
  std::vector<std::shared_ptr<tcp::socket>> held_;
  // Guards last_, which the server thread writes and test threads read.
  std::mutex mutex_;
  Request last_;
  std::thread thread_;
};


// Leaves Content-Length unset, since serve calls prepare_payload on what the handler returns.
Response reply(bhttp::status status, std::string body) {
  Response res{status, 11};
  res.body() = std::move(body);
  return res;
}

TEST(Url, KeepsTheBasePathAndReadsPortsAndLiterals) {
  auto u = parse_url("https://example.test:8443/base/api?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "example.test");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/base/api?x=1");
  EXPECT_EQ(u->authority(), "example.test:8443");

  // The brackets are dropped from host and put back in authority(). Port 80 is the default for ws,
  // so authority() leaves it out.
  auto v = parse_url("ws://[::1]/ws/view?session=abc");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->host, "::1");
  EXPECT_EQ(v->port, 80);
  EXPECT_EQ(v->target, "/ws/view?session=abc");
  EXPECT_EQ(v->authority(), "[::1]");
  EXPECT_EQ(parse_url("wss://h")->target, "/");

  // Among the refusals: a scheme in capitals, an empty host, ports 0 and 99999, user information,
  // a fragment, and a space in the path.
  for (const char* bad : {"", "h", "ftp://h", "HTTPS://h", "https://", "https://:80", "https://h:0", "https://h:99999",
                          "https://user@h/", "https://h/a#frag", "https://h:x/", "https://h/a b"}) {
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  }
  EXPECT_EQ(trim_trailing_slashes("https://h//"), "https://h");
  EXPECT_TRUE(is_loopback_host("127.0.0.2"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST(Http, SendsMethodBodyTokenAndUserAgentAndReturnsAnyStatus) {
  TestServer server(TestServer::Mode::http, false, [](const Request& req) {
    if (req.method() == bhttp::verb::post) return reply(bhttp::status::created, "{\"got\":" + req.body() + "}");
    if (req.method() == bhttp::verb::delete_) return reply(bhttp::status::not_found, "");
    return reply(bhttp::status::ok, "[]");
  });
  Runtime rt(2);
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());

  std::string url = server.url("http", "/base/api/devices");
  auto posted = rt.block_on(client->post(url, "{\"a\":1}", "tok"));
  ASSERT_TRUE(posted.ok()) << posted.error().to_string();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->reason, "Created");
  EXPECT_EQ(posted->body, "{\"got\":{\"a\":1}}");
  auto req = server.last_request();
  EXPECT_EQ(req.target(), "/base/api/devices");
  EXPECT_EQ(req[bhttp::field::authorization], "Bearer tok");
  EXPECT_EQ(req[bhttp::field::user_agent], "tolvexan/0.1.0");
  EXPECT_EQ(req[bhttp::field::content_type], "application/json");

  auto deleted = rt.block_on(client->del(url));
  ASSERT_TRUE(deleted.ok());
  // An HTTP error status is still an ok result. The caller has to look at status or success() to
  // notice it.
  EXPECT_EQ(deleted->status, 404);
  EXPECT_FALSE(deleted->success());
  // With no token given, the header must be missing rather than sent empty.
  EXPECT_TRUE(server.last_request()[bhttp::field::authorization].empty());

  auto patched = rt.block_on(client->patch(url, "{}", "tok"));
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(server.last_request().method(), bhttp::verb::patch);
}

// A download counted past its limit (a program file: hundreds of megabytes)
// keeps at most the limit, in one allocation of the size it keeps: a body
// grown by doubling holds up to twice that and copies it again at each step.
TEST(Http, ACountedBodyKeepsItsStartInOneAllocationOfThatSize) {
  struct Case {
    std::size_t size;
    std::size_t cap;
  };
  // The first body, 10,000,000 bytes, fits under the 16,777,216 limit and is kept whole. The
  // second is counted to 3,000,000 but keeps 1,000,000. The third is empty.
  const Case cases[] = {{10'000'000, 16u << 20}, {3'000'000, 1'000'000}, {0, 1'000'000}};
  for (const Case& c : cases) {
    std::string content(c.size, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power of two, so a block of such
    // a size that was lost or repeated would show up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    // The handler refers to content, which is declared earlier and so outlives the server.
    TestServer server(TestServer::Mode::http, false,
                      [&content](const Request&) { return reply(bhttp::status::ok, content); });
    Runtime rt(2);
    HttpClientOptions options;
    options.max_body_bytes = c.cap;
    options.count_past_limit = true;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.ok());
    auto got = rt.block_on(client->get(server.url("http", "/download/tolvexan-next.exe")));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const std::size_t kept = std::min(c.size, c.cap);
    EXPECT_EQ(got->body_length, c.size) << c.size;
    // Compared as a plain condition so that a failure does not print megabytes of body.
    EXPECT_TRUE(got->body == std::string_view(content).substr(0, kept)) << c.size;
    // An empty string may still report the capacity of its inline storage, so the check is left
    // out when nothing is kept.
    if (kept > 0) {
      EXPECT_EQ(got->body.capacity(), kept) << c.size;
    }
  }
}

TEST(Http, RefusesUnsafeInputBeforeAnyConnection) {
  Runtime rt(1);
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  // A line break in the token could start a new header line. The error names the header value, not
  // the connection, which shows that the check comes first.
  auto bad_token = rt.block_on(client->get("http://127.0.0.1:1/x", "a\nb"));
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().message(), "failed to parse header value");
  // A token over plain http is refused for this host, while the earlier test sends one over http
  // to 127.0.0.1.
  auto clear = rt.block_on(client->get("http://10.1.2.3/api", "tok"));
  ASSERT_FALSE(clear.ok());
  EXPECT_TRUE(clear.error().is("insecure_url"));
  // Without a token the request gets as far as connecting. The test counts on nothing listening on
  // port 1.
  auto refused = rt.block_on(client->get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is("io")) << refused.error().to_string();
}

TEST(Http, TlsVerifiesThePeerAgainstTheTrustedAuthorities) {
  TestServer server(TestServer::Mode::http, true, [](const Request&) { return reply(bhttp::status::ok, "{}"); });
  Runtime rt(2);
  std::string url = server.url("https", "/api/x");

  HttpClientOptions untrusting;
  // With the system roots off and no extra authority, there is nothing the certificate can be
  // verified against.
  untrusting.trust.system_roots = false;
  auto strict = HttpClient::create(untrusting);
  ASSERT_TRUE(strict.ok());
  auto failed = rt.block_on(strict->get(url));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is("tls")) << failed.error().to_string();

  HttpClientOptions trusting;
  trusting.trust.extra_ca_pem = test_cert().cert_pem;
  auto client = HttpClient::create(trusting);
  ASSERT_TRUE(client.ok());
  auto ok = rt.block_on(client->get(url));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->status, 200);

  // The certificate names 127.0.0.1 only: the same server reached as
  // localhost fails the name check.
  std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/api/x";
  auto mismatch = rt.block_on(client->get(by_name));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is("tls")) << mismatch.error().to_string();
}

TEST(Http, TimesOutOnASilentServer) {
  TestServer server(TestServer::Mode::silent, false);
  Runtime rt(1);
  HttpClientOptions options;
  options.timeout = 300ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.ok());
  auto r = rt.block_on(client->get(server.url("http", "/x")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is("timed_out")) << r.error().to_string();
}

// The arguments are taken by value so that the coroutine frame owns them; callers pass
// temporaries. The log collects one entry per outcome, and a failed connect returns early with its
// message and any refused status.
Task<std::vector<std::string>> talk(std::string url, std::string token, WebSocketOptions options) {
  std::vector<std::string> log;
  auto ws = co_await WebSocket::connect(url, token, options);
  if (!ws.ok()) {
    log.push_back("error " + ws.error().message());
    // The extra context checks that the status can still be read after the error has been wrapped.
    if (auto s = refused_upgrade_status(ws.error().context("outer"))) log.push_back("status " + std::to_string(*s));
    co_return log;
  }
  for (std::string text : {"one", "two"}) {
    auto sent = co_await ws->send(text);
    if (!sent.ok()) log.push_back("send failed");
    auto got = co_await ws->receive();
    // For "two" the server sends a binary message and a ping first, so one receive must pass over
    // both and return the echo.
    log.push_back(got.ok() ? *got : "receive failed");
  }
  auto asked = co_await ws->send("close please");
  (void)asked;
  // The server answers the last message by closing, so an error of kind closed is the expected
  // outcome here.
  auto end = co_await ws->receive();
  log.push_back(end.ok() ? *end : end.error().kind() + ": " + end.error().message());
  co_return log;
}

TEST(WebSocket, ExchangesTextFramesOverPlainAndTls) {
  Runtime rt(2);
  using V = std::vector<std::string>;
  V expected{"echo:one", "echo:two", "closed: the server closed the connection (1001)"};
  {
    TestServer server(TestServer::Mode::websocket, false);
    EXPECT_EQ(rt.block_on(talk(server.url("ws", "/ws/host"), "good", {})), expected);
    EXPECT_EQ(server.last_request()[bhttp::field::user_agent], "tolvexan/0.1.0");
  }
  {
    TestServer server(TestServer::Mode::websocket, true);
    WebSocketOptions options;
    options.trust.extra_ca_pem = test_cert().cert_pem;
    EXPECT_EQ(rt.block_on(talk(server.url("wss", "/ws/view?session=s1"), "good", options)), expected);
    EXPECT_EQ(server.last_request().target(), "/ws/view?session=s1");
    WebSocketOptions untrusting;
    untrusting.trust.system_roots = false;
    auto log = rt.block_on(talk(server.url("wss", "/ws/host"), "good", untrusting));
    // One entry means that connecting failed and no message was exchanged.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("TLS handshake"), std::string::npos) << log[0];
  }
}

TEST(WebSocket, RefusedUpgradeCarriesItsStatus) {
  TestServer server(TestServer::Mode::websocket, false);
  Runtime rt(2);
  auto log = rt.block_on(talk(server.url("ws", "/ws/host"), "bad", {}));
  EXPECT_EQ(log, (std::vector<std::string>{"error the server refused the WebSocket upgrade with HTTP 401 Unauthorized",
                                           "status 401"}));
  // The words alone are not enough: this error has similar text but kind io and no code, so no
  // status is found.
  EXPECT_FALSE(refused_upgrade_status(Error("the server refused the WebSocket upgrade with HTTP 401", "io")));
}

TEST(WebSocket, DeadlineCoversTheUpgradeAndTokensAreChecked) {
  TestServer server(TestServer::Mode::silent, false);
  Runtime rt(2);
  WebSocketOptions options;
  // The server accepts the TCP connection and then says nothing, so a limit on connecting alone
  // would never fire.
  options.deadline = 300ms;
  EXPECT_EQ(rt.block_on(talk(server.url("ws", "/ws/host"), "good", options)),
            std::vector<std::string>{"error no answer from the server"});
  EXPECT_EQ(rt.block_on(talk(server.url("ws", "/ws/host"), "li\nne", options)),
            std::vector<std::string>{"error failed to parse header value"});
}

// A task's cancellation reaches the socket's strand by a post. A receive that
// ends meanwhile resumes its task first; the late post must still find alive
// what it emits on. Both executors are run by hand, so the order is the same
// every time.
TEST(WebSocket, ACancellationThatCrossesTheEndOfAReceiveIsHarmless) {
  TestServer server(TestServer::Mode::websocket, false);
  boost::asio::io_context io;       // the socket and its strand
  boost::asio::io_context task_io;  // the receiving task
  // A context that has run out of work stays stopped until restart(), so each run begins with one.
  // The ten seconds only bound a run that hangs.
  auto run_io = [&io] {
    io.restart();
    io.run_for(10s);
    return io.stopped();  // out of work, not out of time
  };
  std::optional<WebSocket> ws;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // Named, not temporaries inside co_await: GCC 12 destroys those twice.
        const std::string url = server.url("ws", "/ws/host");
        const WebSocketOptions options;
        auto connected = co_await WebSocket::connect(url, "good", options);
        if (!connected.ok()) co_return;
        ws.emplace(std::move(*connected));
        (void)co_await ws->send("one");
      },
      boost::asio::detached);
  ASSERT_TRUE(run_io());
  ASSERT_TRUE(ws);

  boost::asio::cancellation_signal cancel;
  std::optional<std::string> got;
  bool ended = false;
  boost::asio::co_spawn(
      task_io,
      [&]() -> Task<void> {
        auto r = co_await ws->receive();
        got = r.ok() ? *r : "error " + r.error().to_string();
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  task_io.poll();  // the receive starts and waits on the socket's strand
  // The task is cancelled on its own executor, ahead of its result: the
  // reply comes, the receive ends and hands its result to the task.
  boost::asio::post(task_io, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
  // Now the socket's side runs: the receive reads the echo and queues its result on task_io,
  // behind the cancellation.
  ASSERT_TRUE(run_io());
  // The cancellation goes to the socket's strand; the task takes its result
  // and ends, on a thread of its own as on a runtime's worker (what it frees
  // is freed for good when the thread ends).
  task_io.restart();
  std::thread([&task_io] { task_io.poll(); }).join();
  EXPECT_TRUE(ended);
  // The message wins although the cancellation was emitted before the task resumed.
  EXPECT_EQ(got, "echo:one");
  io.restart();
  // Nothing is asserted afterwards: the check is that the late cancellation finds its target still
  // alive, which a memory checker shows most clearly.
  io.poll();  // the cancellation arrives after all
}

// A task waiting for a message ends when it is aborted, and so does one that
// is still waiting when its runtime shuts down.
TEST(WebSocket, TasksWaitingToReceiveEndOnAbortAndAtShutdown) {
  TestServer server(TestServer::Mode::websocket, false);
  auto rt = std::make_unique<Runtime>(2);
  auto connected = rt->block_on(WebSocket::connect(server.url("ws", "/ws/host"), "good"));
  auto other = rt->block_on(WebSocket::connect(server.url("ws", "/ws/host"), "good"));
  ASSERT_TRUE(connected.ok() && other.ok());
  // The lambda captures nothing and takes the socket by value, so the coroutine does not depend on
  // the lambda object or on a caller's variable.
  auto receive = [](WebSocket ws) -> Task<std::string> {
    auto r = co_await ws.receive();
    co_return r.ok() ? *r : r.error().message();
  };
  auto aborted = rt->spawn(receive(*connected));
  // The server speaks only when spoken to, so the receive must still be pending after 20 ms.
  EXPECT_FALSE(aborted.wait_blocking_for(20ms));
  aborted.abort();
  ASSERT_TRUE(aborted.wait_blocking_for(10s));
  auto left = rt->spawn(receive(*other));
  EXPECT_FALSE(left.wait_blocking_for(20ms));
  rt->shutdown(10s);
  ASSERT_TRUE(left.is_finished());
  auto r = left.join_blocking();
  // Whether the task returned a message or an error does not matter here, but the result must come
  // from the task itself and not be this notice that it was cut off.
  EXPECT_NE(r.ok() ? *r : r.error().to_string(), "the runtime stopped before the task ended");
}

}  // namespace
}  // namespace tolvexan::base::net
