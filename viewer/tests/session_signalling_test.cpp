// A whole viewer session against the stand-in server in this process, with
// the host's side of the signalling played by the test: the join, the
// waiting texts, declines, the host's bye, the helper's end, the offer the
// viewer sends, and the bye that still reaches the host when the session
// fails.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "base/channel.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"
#include "proto/signal.hpp"
#include "server/http_server.hpp"
#include "server/proto_codec.hpp"
#include "server/rest_routes.hpp"
#include "server/secrets.hpp"
#include "server/service.hpp"
#include "viewer/session.hpp"

namespace tolvexan::viewer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using proto::Signal;

// Plays whole sessions over real loopback connections: the server runs on a thread of its own,
// while the host's coroutine and the viewer's task share a runtime. run() ties them together: it
// gets a support code, waits until the host has tried to connect, starts the viewer, gathers its
// events up to the end or a deadline, and then fetches what the host saw. The tests choose how the
// host behaves and compare both records. Once the server's thread is running, the service is
// reached only through on_io, which keeps its use on that one thread.
class StandInServer {
 public:
  // Runs f on the server's thread and blocks until its result is there; an exception from f comes
  // out of get(). It needs the loop to be running, and calling it from the server's own thread
  // would wait forever for a handler that cannot start.
  template <typename F>
  auto on_io(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    return done.get();
  }

  StandInServer() {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server::init_crypto().ok());
    server::ServiceOptions options;
    service_ = std::make_unique<server::Service>(options, server::make_signal_codec());
    server::HttpOptions http;
    http.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the URL can only be built from what start()
    // returns.
    http.port = 0;
    http_ = std::make_unique<server::HttpServer>(io_, http, *service_, server::make_rest_bindings());
    auto port = http_->start();
    EXPECT_TRUE(port.ok());
    url = "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
    // Started last, so all the members the loop's handlers use are set up before they can run.
    // This is also why start() could be called directly above.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInServer() {
    // Must come first, while the loop still runs, as on_io depends on it. The join then makes sure
    // that no handler is running when the members are destroyed.
    on_io([this] { http_->stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Goes through the whole linking flow in one step: start a link, approve it by its code, then
  // poll for the token. If the poll gives anything but an outcome, std::get throws and the
  // exception reaches the caller through on_io.
  std::string app_token() {
    return on_io([this] {
      const auto now = std::time(nullptr);
      auto link = service_->start_link(server::LinkKind::app, "viewer", "linux", now);
      (void)service_->decide_link(link.code, "helper@example.org", "Helper", true, now);
      return std::get<server::LinkOutcome>(service_->poll_link(link.poll, now)).token;
    });
  }
  server::NewCode support_code() {
    return on_io([this] { return service_->new_support_code("Bob's PC", "Linux", std::time(nullptr)); });
  }

  std::string url;

 private:
  // Members are destroyed in reverse order, so the server goes before the service it refers to,
  // and both go before the loop.
  asio::io_context io_;
  // Keeps run() from returning while no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
};

// What the test's host does once the helper asks to connect.
enum class HostPlay { decline, decline_with_reason, accept_then_bye, accept_then_bad_answer, wait_for_bye };

// The host's record of one session. A bye may come without a reason, so its arrival has a flag of
// its own.
struct HostSaw {
  std::optional<std::string> offer;
  bool candidate_before_offer = false;
  bool bye = false;
  std::optional<std::string> bye_reason;
};

// Connects as the host and answers signals until its part is played or the socket fails. The
// parameters are taken by value because the coroutine outlives the call that made it.
base::Task<HostSaw> play_host(std::string url, std::string ticket, HostPlay play,
                              std::shared_ptr<std::promise<void>> listening) {
  HostSaw saw;
  std::string host_url = "ws" + url.substr(4) + "/ws/host";
  base::net::WebSocketOptions options;
  auto socket = co_await base::net::WebSocket::connect(host_url, ticket, options);
  EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error().to_string());
  // Set even when the connection failed, or run() would wait forever.
  listening->set_value();
  if (!socket.ok()) co_return saw;
  std::string session;
  while (true) {
    auto text = co_await socket->receive();
    if (!text.ok()) break;
    auto signal = Signal::from_json(*text);
    if (!signal.ok()) continue;
    if (auto* request = signal->get<Signal::ConnectRequest>()) {
      session = request->session;
      Signal reply;
      switch (play) {
        case HostPlay::decline: reply = Signal::Decline{session, std::nullopt}; break;
        case HostPlay::decline_with_reason: reply = Signal::Decline{session, std::string("Not now.")}; break;
        // Leaves the request unanswered and goes back to receiving, so that the viewer's bye can
        // be seen.
        case HostPlay::wait_for_bye: continue;
        default: reply = Signal::Accept{session}; break;
      }
      (void)co_await socket->send(reply.to_json());
      if (play == HostPlay::decline || play == HostPlay::decline_with_reason) break;
    } else if (auto* offer = signal->get<Signal::Offer>()) {
      saw.offer = offer->sdp;
      // The bad answer is no valid session description, which makes the viewer fail after the
      // offer. The loop then goes on, to catch the bye that the failure should bring.
      Signal next = play == HostPlay::accept_then_bye
                        ? Signal(Signal::Bye{session, std::string("Bye from the host.")})
                        : Signal(Signal::Answer{session, "v=0\r\nnot an answer\r\n"});
      (void)co_await socket->send(next.to_json());
      if (play == HostPlay::accept_then_bye) break;
    } else if (signal->get<Signal::Candidate>()) {
      if (!saw.offer) saw.candidate_before_offer = true;
    } else if (auto* bye = signal->get<Signal::Bye>()) {
      saw.bye = true;
      saw.bye_reason = bye->reason;
      break;
    }
  }
  (void)co_await socket->close();
  co_return saw;
}

struct Outcome {
  std::vector<ViewerEvent> events;
  HostSaw host;
};

// Without a play no host connects at all. The command callback is given the only command sender
// each time the text about waiting for the other person arrives.
Outcome run(StandInServer& stand_in, ViewerSessionTarget target, std::optional<HostPlay> play,
            std::function<void(base::UnboundedSender<ViewerCommand>&)> command = {}) {
  base::Runtime runtime(2);
  Outcome out;
  auto code = stand_in.support_code();
  // An empty code stands for the fresh one made above; a code that the test filled in is left
  // alone.
  if (auto* c = std::get_if<CodeTarget>(&target); c && c->code.empty()) c->code = code.code;

  base::JoinHandle<HostSaw> host;
  if (play) {
    auto listening = std::make_shared<std::promise<void>>();
    auto ready = listening->get_future();
    host = runtime.spawn(play_host(stand_in.url, code.ticket, *play, listening));
    // The host has to be connected first, or the viewer might ask for one that is not there yet.
    ready.wait();
  }

  auto [events_tx, events_rx] = base::unbounded_channel<ViewerEvent>();
  auto [commands_tx, commands_rx] = base::unbounded_channel<ViewerCommand>();
  ViewerSessionArgs args;
  // The extra slash makes the session cope with a server URL that ends in one.
  args.server = stand_in.url + "/";
  args.token = stand_in.app_token();
  args.target = std::move(target);
  args.slot = std::make_shared<DecodedFrameSlot>(nullptr);
  args.sink = std::make_shared<const std::function<void(ViewerEvent)>>(
      [tx = events_tx](ViewerEvent e) mutable { (void)tx.send(std::move(e)); });
  args.commands = std::move(commands_rx);
  args.options.video = true;
  (void)runtime.spawn(run_viewer_session_task(std::move(args)));

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in short slices, so the deadline is checked even when no event comes.
    auto event = events_rx.recv_blocking(100ms);
    if (!event) continue;
    const bool waiting_for_host = std::holds_alternative<event::Waiting>(*event) &&
                                  std::get<event::Waiting>(*event).text.starts_with("Waiting for the other");
    const bool ended = std::holds_alternative<event::Ended>(*event);
    // The event is moved away here, so both flags have to be worked out before.
    out.events.push_back(std::move(*event));
    if (waiting_for_host && command) command(commands_tx);
    if (ended) break;
  }
  if (play) {
    // Joining is done only after this bounded wait succeeds; a host that hangs fails the test
    // instead of blocking it, and its record stays empty.
    auto saw = host.wait_blocking_for(10s);
    EXPECT_TRUE(saw) << "the host's side did not finish";
    if (saw) {
      auto r = host.join_blocking();
      if (r.ok()) out.host = std::move(r).value();
    }
  }
  // Handles and channels go before the runtime does.
  host = {};
  { auto gone = std::move(commands_tx); }
  runtime.shutdown(1s);
  return out;
}

// Looks at the last event only, since run() stops collecting at the end. "<no end>" means that the
// deadline passed first.
std::string ended(const Outcome& o) {
  if (o.events.empty() || !std::holds_alternative<event::Ended>(o.events.back())) return "<no end>";
  return std::get<event::Ended>(o.events.back()).reason;
}

std::vector<std::string> waiting_texts(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& e : o.events) {
    if (const auto* w = std::get_if<event::Waiting>(&e)) out.push_back(w->text);
  }
  return out;
}

// GoogleTest makes a new fixture for each test, and so a new server. Runs within one test share
// it, but each gets its own code.
class ViewerSessionSignalling : public ::testing::Test {
 protected:
  StandInServer stand_in;
};

TEST_F(ViewerSessionSignalling, DeclinesEndWithTheirTexts) {
  auto plain = run(stand_in, CodeTarget{}, HostPlay::decline);
  EXPECT_EQ(waiting_texts(plain), (std::vector<std::string>{"Checking the code…",
                                                             "Waiting for the other person to allow the connection…"}));
  EXPECT_EQ(ended(plain), "The other person refused the connection.");
  auto with_reason = run(stand_in, CodeTarget{}, HostPlay::decline_with_reason);
  EXPECT_EQ(ended(with_reason), "The connection was refused: Not now.");
}

// The code has its 12 digits, so it passes the viewer's own check and the refusal has to come from
// the server.
TEST_F(ViewerSessionSignalling, UnknownCodeEndsWithItsOwnText) {
  auto o = run(stand_in, CodeTarget{"1234 5678 9012"}, std::nullopt);
  EXPECT_EQ(ended(o), "no such code, or it expired; ask for a new one");
}

TEST_F(ViewerSessionSignalling, OfferReceivesH264ThenTheHostsByeEndsIt) {
  auto o = run(stand_in, CodeTarget{}, HostPlay::accept_then_bye);
  // Stops here without an offer, because the next line dereferences it; the end reason is printed
  // to show why none came.
  ASSERT_TRUE(o.host.offer) << ended(o);
  const std::string& sdp = *o.host.offer;
  EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("profile-level-id=42e01f"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos) << sdp;
  // Candidates found early have to be held back until the offer has gone out.
  EXPECT_FALSE(o.host.candidate_before_offer);
  bool connecting = false;
  for (const auto& e : o.events) {
    // The name is the one given when the support code was made.
    if (const auto* c = std::get_if<event::Connecting>(&e)) connecting = c->host == "Bob's PC";
  }
  EXPECT_TRUE(connecting);
  EXPECT_EQ(ended(o), "Bye from the host.");
}

TEST_F(ViewerSessionSignalling, EndingTellsTheHost) {
  // Sent while the request is still unanswered, so the host must get a bye even though it never
  // accepted.
  auto o = run(stand_in, CodeTarget{}, HostPlay::wait_for_bye,
               [](base::UnboundedSender<ViewerCommand>& commands) { (void)commands.send(command::End{}); });
  EXPECT_EQ(ended(o), "You ended the session.");
  EXPECT_TRUE(o.host.bye);
}

TEST_F(ViewerSessionSignalling, AFailureStillTellsTheHostAndWhy) {
  auto o = run(stand_in, CodeTarget{}, HostPlay::accept_then_bad_answer);
  EXPECT_NE(ended(o), "<no end>");
  EXPECT_TRUE(o.host.bye) << ended(o);
  ASSERT_TRUE(o.host.bye_reason) << "the host hears no reason";
  EXPECT_TRUE(o.host.bye_reason->starts_with("The helper's side failed: ")) << *o.host.bye_reason;
  // Both sides must hear of the same failure: the host's reason holds the viewer's own end text
  // after the prefix. The exact wording is left open.
  EXPECT_NE(o.host.bye_reason->find(ended(o)), std::string::npos) << *o.host.bye_reason << " / " << ended(o);
}

TEST_F(ViewerSessionSignalling, DroppedCommandSendersEndIt) {
  auto o = run(stand_in, CodeTarget{}, HostPlay::wait_for_bye, [](base::UnboundedSender<ViewerCommand>& commands) {
    // Moves run()'s sender into a local that dies when the callback returns. With no sender left,
    // the session ends with the same text as after an End command.
    auto gone = std::move(commands);
  });
  EXPECT_EQ(ended(o), "You ended the session.");
}

}  // namespace
}  // namespace tolvexan::viewer
