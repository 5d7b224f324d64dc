// A bounded load on loopback: many computers hold their signalling socket
// open while sessions relay offers and answers at once. It prints the
// server's memory and the relay latency; it asserts only that every message
// arrived, never a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/rest.hpp"
#include "proto/signal.hpp"
#include "process_support.hpp"

namespace tolvexan::server {
namespace {

using namespace testing;
using asio::awaitable;
using proto::Signal;

// Session i uses host i, so kSessions must not exceed kHosts. Each round relays two frames, an
// offer and an answer: 50 x 20 x 2 = 2000 latencies.
constexpr int kHosts = 200;
constexpr int kSessions = 50;
constexpr int kRounds = 20;

// Returns the rest of the line after the colon with its leading blanks, which is why the printf
// formats below put no space before %s. A key that isn't found, or a process that is gone, gives
// "?".
std::string proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "?";
}

// The steady clock doesn't jump when the system time is set. Sender and receiver both live in this
// process, so their readings can be subtracted.
std::int64_t micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs in three stages: sign in an app and link the hosts, open the sockets and accept the
// sessions, then relay in all sessions together. The first two go one step at a time, so only the
// relay stage measures work done at once.
TEST(ServerLoad, TwoHundredHostsAndFiftyRelayingSessions) {
  // Every computer of the load comes from one address.
  ServerProcess server({"--listen", "127.0.0.1:0", "--max-connections-per-address", "1024"});
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  std::string app;
  std::vector<std::string> tokens, ids;
  std::vector<std::unique_ptr<Ws>> hosts, viewers;
  std::vector<std::string> sessions;
  std::vector<double> latencies;  // one-way relay, microseconds
  // Taken before any sign-in or socket, as the baseline for the figures printed at the end.
  const std::string rss_idle = proc_status(server.pid(), "VmRSS");

  run_until_done(io, [&]() -> awaitable<void> {
    const std::string client = proto::ClientInfo{"HOST", "Windows", 1}.to_json();
    std::string apps = "/api/apps/link", devices = "/api/devices/link", poll_path = "/api/devices/link/poll";
    // Already percent-encoded, because approve() puts it into a form body as it is.
    std::string email = "load%40example.com";
    Reply r = co_await request(port, http::verb::post, apps, client);
    auto link = proto::LinkStarted::from_json(r.body);
    CO_ASSERT_TRUE(link.ok());
    // The link must be approved before it is polled, as the test polls once and expects the token
    // in that answer.
    co_await approve(port, link->code, email);
    std::string poll = proto::LinkPoll{link->poll}.to_json();
    r = co_await request(port, http::verb::post, poll_path, poll);
    auto status = proto::LinkStatus::from_json(r.body);
    CO_ASSERT_TRUE(status.ok() && status->get<proto::LinkStatus::SignedIn>());
    app = status->get<proto::LinkStatus::SignedIn>()->token;
    for (int i = 0; i < kHosts; ++i) {
      r = co_await request(port, http::verb::post, devices, client);
      link = proto::LinkStarted::from_json(r.body);
      CO_ASSERT_TRUE(link.ok());
      co_await approve(port, link->code, email);
      poll = proto::LinkPoll{link->poll}.to_json();
      r = co_await request(port, http::verb::post, poll_path, poll);
      status = proto::LinkStatus::from_json(r.body);
      CO_ASSERT_TRUE(status.ok() && status->get<proto::LinkStatus::Approved>());
      // tokens, ids and later hosts are filled in the same order, so one index means the same
      // computer in all three.
      tokens.push_back(status->get<proto::LinkStatus::Approved>()->token);
      ids.push_back(status->get<proto::LinkStatus::Approved>()->device);
    }
    std::string host_path = "/ws/host";
    for (int i = 0; i < kHosts; ++i) {
      Upgrade up = co_await open_ws(port, host_path, tokens[i]);
      CO_ASSERT_TRUE(up.ws != nullptr);
      // Both greeting frames are read off here. Left unread, they would be taken for the
      // connect_request and the offers that later reads expect.
      std::string text = co_await next_text(*up.ws);  // welcome
      text = co_await next_text(*up.ws);              // host_name
      hosts.push_back(std::move(up.ws));
    }
    for (int i = 0; i < kSessions; ++i) {
      std::string path = "/api/devices/" + ids[i] + "/connect", body = "{}";
      r = co_await request(port, http::verb::post, path, body, kJson, app);
      auto joined = proto::JoinResponse::from_json(r.body);
      CO_ASSERT_TRUE(joined.ok());
      sessions.push_back(joined->session);
      std::string view = "/ws/view?session=" + joined->session;
      // The viewer's socket is opened before the host accepts, so that it is there to receive the
      // "accepted" frame.
      Upgrade up = co_await open_ws(port, view, app);
      CO_ASSERT_TRUE(up.ws != nullptr);
      viewers.push_back(std::move(up.ws));
      std::string text = co_await next_text(*hosts[i]);  // connect_request
      std::string accept = Signal(Signal::Accept{joined->session}).to_json();
      co_await send_text(*hosts[i], accept);
      text = co_await next_text(*viewers[i]);  // accepted
      EXPECT_NE(text.find("\"accepted\""), std::string::npos);
    }
  }, std::chrono::seconds(240));
  // Checks outside the coroutine that the setup reached its end. The relays index viewers, hosts
  // and sessions up to kSessions.
  ASSERT_EQ(viewers.size(), static_cast<std::size_t>(kSessions));

  // Every session relays its rounds at the same time as the others.
  int finished = 0;
  // The coroutines use this lambda's captures after each wait, so it has to outlive them. It is a
  // named local for that reason, not a temporary inside the loop that starts them.
  auto relay = [&](int i) -> awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      // The send time travels in the sdp field, and the receiver subtracts it from its own clock.
      // This relies on the server passing the field on unchanged.
      std::string offer = Signal(Signal::Offer{sessions[i], std::to_string(micros_now())}).to_json();
      co_await send_text(*viewers[i], offer);
      std::string text = co_await next_text(*hosts[i]);
      auto got = Signal::from_json(text);
      // Leaving early skips ++finished, so a wrong or unreadable frame shows up as a failed count
      // below.
      if (!got.ok() || !got->get<Signal::Offer>()) co_return;
      latencies.push_back(static_cast<double>(micros_now() - std::stoll(got->get<Signal::Offer>()->sdp)));
      std::string answer = Signal(Signal::Answer{sessions[i], std::to_string(micros_now())}).to_json();
      co_await send_text(*hosts[i], answer);
      text = co_await next_text(*viewers[i]);
      got = Signal::from_json(text);
      if (!got.ok() || !got->get<Signal::Answer>()) co_return;
      latencies.push_back(static_cast<double>(micros_now() - std::stoll(got->get<Signal::Answer>()->sdp)));
    }
    ++finished;
  };
  run_until_done(io, [&]() -> awaitable<void> {
    for (int i = 0; i < kSessions; ++i) asio::co_spawn(io, relay(i), asio::detached);
    asio::steady_timer wait(io);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Detached coroutines report no end, so the counter is looked at every 20 ms. The deadline of
    // 120 s lies below the 150 s given to run_until_done, so a stalled relay normally ends in the
    // checks below.
    while (finished < kSessions && std::chrono::steady_clock::now() < deadline) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }, std::chrono::seconds(150));
  EXPECT_EQ(finished, kSessions);
  // Also guards the percentiles: with no latencies, size() - 1 would wrap around.
  ASSERT_EQ(latencies.size(), static_cast<std::size_t>(kSessions * kRounds * 2));

  std::sort(latencies.begin(), latencies.end());
  // Picks the sorted value at the rounded-down position and turns microseconds into milliseconds.
  // With 2000 values, p50 is index 999, p99 is 1979 and the maximum is 1999.
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))] / 1000.0; };
  std::printf("load: %d host sockets, %d sessions x %d offer/answer rounds (%zu relayed frames)\n", kHosts, kSessions,
              kRounds, latencies.size());
  // Read while every socket is still open, so the loaded figure includes them. VmHWM is the
  // highest resident size so far.
  std::printf("load: server memory idle VmRSS%s, loaded VmRSS%s, peak VmHWM%s\n", rss_idle.c_str(),
              proc_status(server.pid(), "VmRSS").c_str(), proc_status(server.pid(), "VmHWM").c_str());
  std::printf("load: relay latency ms p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", at(0.5), at(0.9), at(0.99),
              at(1.0));
  viewers.clear();
  hosts.clear();
  // stop() gives -1 if the signal killed the process, so 0 means that the server handled SIGTERM
  // and exited by itself.
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tolvexan::server
