/*
 * Runs the HTTP and WebSocket server on loopback sockets and talks to it as hosts, viewers and
 * browsers would. The fixture builds a Service and an HttpServer on one io_context, and each test
 * then runs a client coroutine on that same context, so direct calls on the service and the
 * server's own handlers take turns on one thread. Tests usually prepare accounts, codes and links
 * through the service and watch the effects arrive on the sockets. start() has to come first, as
 * it creates the service and learns the port. Service time is the fixture's now_, while keep-alive
 * and idle limits run on real time.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>

#include "proto/signal.hpp"
#include "server/http_server.hpp"
#include "server/proto_codec.hpp"
#include "server/secrets.hpp"
#include "ws_client.hpp"

namespace tolvexan::server {
namespace {

using namespace testing;
using proto::Signal;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::int64_t kNow = 1'800'000'000;

// Not void, so it cannot use ASSERT_*: unreadable text is recorded as a failure and a default
// Signal comes back, which lets the calling coroutine go on.
Signal parse(const std::string& text) {
  auto s = Signal::from_json(text);
  EXPECT_TRUE(s.ok()) << text;
  return s.ok() ? *s : Signal{};
}

class TransportTest : public ::testing::Test {
 protected:
  // Takes the options by value and overwrites address and port, so a test sets only the limits it
  // is about.
  void start(HttpOptions http = {}) {
    ASSERT_TRUE(init_crypto().ok());
    ServiceOptions o;
    o.public_url = "http://127.0.0.1:1";
    o.ice_servers = {IceServerConfig{{"stun:127.0.0.1:3478"}, {}, {}}};
    service_ = std::make_unique<Service>(o, make_signal_codec());
    http.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; start() returns the real one, which the clients
    // need.
    http.port = 0;
    // The REST handler answers no call, so these tests need no REST layer. The second function
    // shapes error bodies, and the size-limit test compares its exact text.
    RestBindings rest{[](Service&, const HttpCall&, std::int64_t) -> std::optional<HttpReply> { return std::nullopt; },
                      [](const std::string& m) { return "{\"error\":\"" + m + "\"}"; }};
    // The clock lambda reads now_ at each call, so a test moves the server's time just by
    // assigning to it.
    server_ = std::make_unique<HttpServer>(io_, http, *service_, rest, [this] { return now_; });
    auto port = server_->start();
    ASSERT_TRUE(port.ok()) << port.error().to_string();
    port_ = *port;
  }
  void TearDown() override {
    // server_ is null when start() was never called or stopped early.
    if (server_) server_->stop();
    // Gives handlers that the stop has woken a chance to finish while the server and the service
    // still exist.
    io_.run_for(std::chrono::milliseconds(100));
  }

  // An app sign-in and a linked computer, made through the service itself.
  std::pair<std::string, LinkOutcome> account_with_device(const std::string& email, const std::string& name) {
    // Each link takes three steps: start gives a code and a poll key, the decision uses the code,
    // and the outcome is fetched with the poll key.
    LinkInfo a = service_->start_link(LinkKind::app, "HELPER", "Windows", now_);
    (void)service_->decide_link(a.code, email, "", true, now_);
    LinkInfo d = service_->start_link(LinkKind::device, name, "Windows", now_);
    (void)service_->decide_link(d.code, email, "", true, now_);
    // std::get throws if a poll gives something other than an outcome, so a failed setup stops the
    // test here.
    return {std::get<LinkOutcome>(service_->poll_link(a.poll, now_)).token,
            std::get<LinkOutcome>(service_->poll_link(d.poll, now_))};
  }

  // Members are destroyed in reverse order, so the server goes before the service and the
  // io_context it was built on. Keep io_ first.
  asio::io_context io_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::int64_t now_ = kNow;
};

TEST_F(TransportTest, SupportSessionOverRealSockets) {
  start();
  // Only the app token is needed; the device linked along with it plays no part in this test.
  const std::string app = account_with_device("helper@example.com", "unused").first;
  NewCode code = service_->new_support_code("Bob", "Windows", now_);
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string host_path = "/ws/host", bad_ticket = "tvt_not-a-ticket";
    Upgrade refused = co_await open_ws(port_, host_path, bad_ticket);
    // A bad ticket is refused during the upgrade, with a plain HTTP status, so there is never a
    // socket.
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.ws, nullptr);

    Upgrade host = co_await open_ws(port_, host_path, code.ticket);
    EXPECT_EQ(host.status, 101u);
    std::string text = co_await next_text(*host.ws);
    Signal welcome = parse(text);
    // The pointer is null when the signal is of another kind, so the coroutine must stop here
    // before the next lines dereference it.
    CO_ASSERT_TRUE(welcome.get<Signal::Welcome>());
    EXPECT_EQ(welcome.get<Signal::Welcome>()->code, code.code);
    EXPECT_EQ(welcome.get<Signal::Welcome>()->expires_at, code.expires_at);

    // Joining with the code gives the session id, which the viewer then names in its path. The
    // host hears of it as a ConnectRequest carrying the same id.
    Joined joined = std::get<Joined>(service_->join(app, code.code, "127.0.0.1", now_));
    const std::string& s = joined.session;
    std::string view_path = "/ws/view?session=" + s, wrong_token = "tva_wrong";
    Upgrade wrong = co_await open_ws(port_, view_path, wrong_token);
    EXPECT_EQ(wrong.status, 401u);
    Upgrade viewer = co_await open_ws(port_, view_path, app);
    EXPECT_EQ(viewer.status, 101u);

    text = co_await next_text(*host.ws);
    Signal request = parse(text);
    auto* cr = request.get<Signal::ConnectRequest>();
    CO_ASSERT_TRUE(cr);
    EXPECT_EQ(cr->session, s);
    EXPECT_EQ(cr->helper.email, "helper@example.com");
    CO_ASSERT_TRUE(cr->ice_servers.size() == 1u);
    EXPECT_EQ(cr->ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

    std::string frame = Signal(Signal::Accept{s}).to_json();
    co_await send_text(*host.ws, frame);
    text = co_await next_text(*viewer.ws);
    Signal accepted = parse(text);
    CO_ASSERT_TRUE(accepted.get<Signal::Accepted>());
    // The name and system come from new_support_code; the host's Accept frame carried only the
    // session.
    EXPECT_EQ(accepted.get<Signal::Accepted>()->host, (proto::HostInfo{"Bob", "Windows"}));

    // The array form is read too; what passes on is written anew.
    frame = "[\"offer\",\"" + s + "\",\"v=0\"]";
    co_await send_text(*viewer.ws, frame);
    text = co_await next_text(*host.ws);
    EXPECT_EQ(text, Signal(Signal::Offer{s, "v=0"}).to_json());
    frame = Signal(Signal::Answer{s, "v=1"}).to_json();
    co_await send_text(*host.ws, frame);
    text = co_await next_text(*viewer.ws);
    // This frame was already in the form to_json writes, so it arrives character for character the
    // same.
    EXPECT_EQ(text, frame);
    // A candidate without a value must be passed on too, not dropped as empty.
    frame = Signal(Signal::Candidate{s, std::nullopt}).to_json();
    co_await send_text(*viewer.ws, frame);
    text = co_await next_text(*host.ws);
    EXPECT_EQ(text, frame);
    frame = Signal(Signal::Bye{s, "They stopped sharing their screen."}).to_json();
    co_await send_text(*host.ws, frame);
    text = co_await next_text(*viewer.ws);
    EXPECT_EQ(text, frame);

    // A session that is over is unknown to a second viewer.
    Upgrade late = co_await open_ws(port_, view_path, app);
    // The upgrade itself succeeds, since the token is still good; the refusal comes as an error
    // frame on the open socket.
    CO_ASSERT_TRUE(late.ws != nullptr);
    text = co_await next_text(*late.ws);
    EXPECT_EQ(parse(text), Signal(Signal::Error{"unknown session"}));
  });
}

TEST_F(TransportTest, CodeExpiryReachesTheHost) {
  start();
  // now_ stands still, so the code cannot expire until the test moves the clock.
  NewCode code = service_->new_support_code("Bob", "Windows", now_);
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string path = "/ws/host";
    Upgrade host = co_await open_ws(port_, path, code.ticket);
    std::string text = co_await next_text(*host.ws);  // welcome
    now_ = code.expires_at;                           // the server's 1 s tick sees it
    text = co_await next_text(*host.ws);
    // The host first gets the reason as a frame and then as the close reason, so the two reads
    // must stay in this order.
    EXPECT_EQ(parse(text), Signal(Signal::Error{"code expired"}));
    std::string reason;
    text = co_await next_text(*host.ws, &reason);
    EXPECT_EQ(text, "");
    EXPECT_EQ(reason, "code expired");
  });
}

TEST_F(TransportTest, BadFramesCloseOnlyTheirSocket) {
  HttpOptions http;
  // The oversized frame below has 8192 bytes, twice this limit; the other frames fit well within
  // it.
  http.frame_limit = 4096;
  start(http);
  const LinkOutcome device = account_with_device("ann@example.com", "DESK").second;
  const LinkOutcome device2 = account_with_device("bea@example.com", "LAB").second;
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string path = "/ws/host";
    Upgrade a = co_await open_ws(port_, path, device.token);
    Upgrade b = co_await open_ws(port_, path, device2.token);
    std::string text;
    // Both greeting frames are read off first, so that the next read on either socket shows the
    // effect of the step under test.
    for (Ws* ws : {a.ws.get(), b.ws.get()}) {
      text = co_await next_text(*ws);  // welcome
      text = co_await next_text(*ws);  // host_name
    }
    // Well-formed JSON with an unknown type, so the refusal comes from reading the signal and not
    // from JSON syntax.
    std::string frame = "{\"type\":\"ping\"}";
    co_await send_text(*a.ws, frame);
    std::string reason;
    text = co_await next_text(*a.ws, &reason);
    EXPECT_EQ(text, "");
    // rfind with position 0 tests for a prefix; any detail after it is left open.
    EXPECT_EQ(reason.rfind("unreadable message: unknown variant `ping`", 0), 0u) << reason;
    EXPECT_EQ(a.ws->reason().code, websocket::close_code::bad_payload);

    // Too large a frame: the server drops that socket.
    Upgrade c = co_await open_ws(port_, path, device.token);
    // The same device connects again after its first socket was closed for a bad frame. These two
    // reads skip its welcome and host_name.
    text = co_await next_text(*c.ws);
    text = co_await next_text(*c.ws);
    frame = std::string(8192, ' ');
    co_await send_text(*c.ws, frame);
    text = co_await next_text(*c.ws);
    EXPECT_EQ(text, "");

    // The other host is still served.
    EXPECT_EQ(std::get<std::string>(service_->rename_device(device2.token, "LAB 2", now_)), "LAB 2");
    // The rename comes after both failures, so its arrival shows that b's socket outlived them.
    text = co_await next_text(*b.ws);
    EXPECT_EQ(parse(text), Signal(Signal::HostName{"LAB 2"}));
  });
}

TEST_F(TransportTest, QuietSocketsGetKeepAlivePings) {
  HttpOptions http;
  http.keep_alive = std::chrono::milliseconds(100);
  start(http);
  const LinkOutcome device = account_with_device("ann@example.com", "DESK").second;
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string path = "/ws/host";
    Upgrade host = co_await open_ws(port_, path, device.token);
    int pings = 0;
    // Beast calls this only while a read is in progress, so pings that arrive during the wait are
    // counted by the later read.
    host.ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    std::string text = co_await next_text(*host.ws);
    text = co_await next_text(*host.ws);
    // Pings pass through the read below, which a rename ends.
    asio::steady_timer timer(io_);
    // Room for about four pings at 100 ms each; the check asks for only two, to leave slack on a
    // slow machine.
    timer.expires_after(std::chrono::milliseconds(450));
    co_await timer.async_wait(use_awaitable);
    (void)service_->rename_device(device.token, "Office", now_);
    text = co_await next_text(*host.ws);
    EXPECT_EQ(parse(text), Signal(Signal::HostName{"Office"}));
    EXPECT_GE(pings, 2);
  });
}

TEST_F(TransportTest, ASocketThatAnswersThePingsOutlivesTheIdleLimit) {
  HttpOptions http;
  http.keep_alive = std::chrono::milliseconds(100);
  // Three ping intervals long, so a client that answers has several chances to show it is alive
  // before the limit.
  http.idle_limit = std::chrono::milliseconds(300);
  start(http);
  const LinkOutcome talker_device = account_with_device("ann@example.com", "DESK").second;
  const LinkOutcome quiet_device = account_with_device("bob@example.com", "LAPTOP").second;
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string path = "/ws/host";
    Upgrade talker = co_await open_ws(port_, path, talker_device.token);
    Upgrade quiet = co_await open_ws(port_, path, quiet_device.token);
    std::string text = co_await next_text(*talker.ws);  // welcome
    text = co_await next_text(*talker.ws);              // host_name
    // The talker reads all along, so it answers every ping, but sends no
    // message; a rename long past the idle limit ends its read.
    asio::steady_timer timer(io_);
    // More than three times the idle limit, so a server that ignored the pong replies would have
    // dropped the talker by then.
    timer.expires_after(std::chrono::milliseconds(1000));
    // The rename needs a coroutine of its own, because this one has to sit in a read: Beast
    // answers pings only while reading.
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          co_await timer.async_wait(use_awaitable);
          (void)service_->rename_device(talker_device.token, "Office", now_);
        },
        asio::detached);
    text = co_await next_text(*talker.ws);
    EXPECT_EQ(parse(text), Signal(Signal::HostName{"Office"}));
    // The quiet one read nothing meanwhile, so it answered no ping.
    text = co_await next_text(*quiet.ws);  // welcome
    // Frames sent before the server gave up are still waiting in the socket, so two reads succeed
    // before the third finds it closed.
    text = co_await next_text(*quiet.ws);  // host_name
    text = co_await next_text(*quiet.ws);
    EXPECT_EQ(text, "") << "the silent socket is still open";
  });
}

TEST_F(TransportTest, ApprovalPageLinksAComputer) {
  start();
  // The markup in the name shows whether the page escapes what a computer calls itself.
  LinkInfo link = service_->start_link(LinkKind::device, "<b>DESK</b>", "Windows", now_);
  run_until_done(io_, [&]() -> awaitable<void> {
    std::string target = "/link?code=" + link.code, empty, form = "application/x-www-form-urlencoded";
    Reply page = co_await request(port_, http::verb::get, target);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("&lt;b&gt;DESK&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>DESK</b>"), std::string::npos);
    // The page splits the code after four characters: ABCDEFGH would show as ABCD-EFGH.
    EXPECT_NE(page.body.find(link.code.substr(0, 4) + "-" + link.code.substr(4)), std::string::npos);

    // The address has no @, so the form is refused. The link stays undecided, which is why the
    // next post can use the same code.
    std::string path = "/link", body = "code=" + link.code + "&email=nobody&decision=approve";
    Reply bad = co_await request(port_, http::verb::post, path, body, form);
    EXPECT_EQ(bad.status, 400u);
    // Form encoding: %40 stands for @ and + for a space, so the name must arrive as "Ann Lee".
    body = "code=" + link.code + "&email=ann%40example.com&name=Ann+Lee&decision=approve";
    Reply done = co_await request(port_, http::verb::post, path, body, form);
    EXPECT_EQ(done.status, 200u);
    auto outcome = std::get<LinkOutcome>(service_->poll_link(link.poll, now_));
    EXPECT_EQ(outcome.state, LinkState::approved);
    EXPECT_EQ(outcome.person.name, "Ann Lee");
    Reply again = co_await request(port_, http::verb::get, target);
    // Once decided, the code no longer opens the page.
    EXPECT_EQ(again.status, 404u);
  });
}

TEST_F(TransportTest, UpdateFolderAndLimits) {
  auto dir = std::filesystem::temp_directory_path() / ("tvx-updates-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "windows.json") << "{\"version\":\"0.1.1\"}";
  const std::string program(300000, 'x');
  std::ofstream(dir / "tolvexan-0.1.1.exe", std::ios::binary) << program;
  // Lies beside the updates folder, within reach of a "../" path or a link, so a 200 for either
  // would mean that the folder's bounds were not kept.
  const auto outside = dir.parent_path() / ("tvx-outside-" + std::to_string(::getpid()));
  std::ofstream(outside) << "secret";
  std::filesystem::create_symlink(outside, dir / "link.txt");
  HttpOptions http;
  http.updates_dir = dir;
  http.body_limit = 1024;
  start(http);
  run_until_done(io_, [&]() -> awaitable<void> {
    struct Case {
      std::string target;
      unsigned status;
    };
    // %2F is an encoded slash: "..%2Fwindows" decodes to "../windows", which must not be found.
    // The link, the dot file and the empty name are refused with 404 as well.
    const std::vector<Case> cases = {{"/api/updates/windows", 200},
                                     {"/api/updates/linux", 404},
                                     {"/api/updates/..%2Fwindows", 404},
                                     {"/download/tolvexan-0.1.1.exe", 200},
                                     {"/download/..%2F" + outside.filename().string(), 404},
                                     {"/download/link.txt", 404},
                                     {"/download/.hidden", 404},
                                     {"/download/", 404}};
    for (const Case& c : cases) {
      Reply r = co_await request(port_, http::verb::get, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      if (c.target == "/api/updates/windows") {
        EXPECT_EQ(r.body, "{\"version\":\"0.1.1\"}");
      }
      if (c.target == "/download/tolvexan-0.1.1.exe") {
        // EXPECT_TRUE keeps a mismatch from printing 300000 characters, as EXPECT_EQ would.
        EXPECT_TRUE(r.body == program);
      }
    }
    // At 4096 bytes against a limit of 1024, the body is refused for its size, before its broken
    // JSON could matter.
    std::string path = "/api/support/codes", body(4096, '{');
    Reply big = co_await request(port_, http::verb::post, path, body);
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.body, "{\"error\":\"the request is too large\"}");
  });
  std::filesystem::remove_all(dir);
  // remove_all deletes the link but not what it points to, so the outside file needs its own
  // removal.
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace tolvexan::server
