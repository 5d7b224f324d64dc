// The program itself, started as a subprocess on 127.0.0.1 with port 0,
// spoken to through the wire records; stopped and started again on its
// state file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proto/rest.hpp"
#include "proto/signal.hpp"
#include "process_support.hpp"

namespace tolvexan::server {
namespace {

using namespace testing;
using asio::awaitable;
using proto::Signal;

// A body that doesn't parse is recorded as a failure with its status and text, and a default T
// comes back, so the calling coroutine goes on without dereferencing an empty result. Checks after
// that then run on empty fields and may fail as well; the first failure is the one to read.
template <typename T>
T decode(const Reply& r) {
  auto v = T::from_json(r.body);
  EXPECT_TRUE(v.ok()) << r.status << " " << r.body;
  return v.ok() ? *v : T{};
}

TEST(ServerProcess, AccountsAndComputersThroughTheWireRecordsAndARestart) {
  // The process id keeps test runs at the same time out of each other's folder. A run stopped by
  // an ASSERT leaves its folder behind, so a reused id must start by clearing it.
  const auto dir = std::filesystem::temp_directory_path() / ("tvx-process-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "state").string();
  // Both starts get these same arguments, but with port 0 the system picks the port each time, so
  // it has to be read again from each server.
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state", state, "--stun", "stun:127.0.0.1:3478"};
  asio::io_context io;
  // Declared outside both blocks: what the first server handed out is what the second must still
  // accept.
  std::string app_token, device_token, device_id;

  {
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0) << "no address on the first line";
    EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u);
    const std::uint16_t port = server.port();
    run_until_done(io, [&]() -> awaitable<void> {
      const std::string client = proto::ClientInfo{"DESK", "Windows", 1}.to_json();
      std::string path = "/api/devices/link", poll_path = "/api/devices/link/poll";
      Reply started = co_await request(port, http::verb::post, path, client);
      auto link = decode<proto::LinkStarted>(started);
      EXPECT_EQ(link.url, server.url() + "/link?code=" + link.code);
      std::string poll = proto::LinkPoll{link.poll}.to_json();
      // Polling before the decision must not use the poll secret up, as the same body is sent
      // again after the approval.
      Reply pending = co_await request(port, http::verb::post, poll_path, poll);
      EXPECT_TRUE(decode<proto::LinkStatus>(pending).get<proto::LinkStatus::Pending>());
      // %40 is the form encoding of @; the owner compared below has it decoded.
      co_await approve(port, link.code, "ann%40example.com");
      Reply approved = co_await request(port, http::verb::post, poll_path, poll);
      auto status = decode<proto::LinkStatus>(approved);
      // gtest's own ASSERT macros use a plain return, which a coroutine can't contain. The check
      // has to stop here, because the next lines dereference the pointer.
      CO_ASSERT_TRUE(status.get<proto::LinkStatus::Approved>());
      device_token = status.get<proto::LinkStatus::Approved>()->token;
      device_id = status.get<proto::LinkStatus::Approved>()->device;
      EXPECT_EQ(status.get<proto::LinkStatus::Approved>()->owner, (proto::Person{"ann@example.com", "Ann"}));

      path = "/api/apps/link";
      // An app's link starts on its own path but is polled on the same one as a computer's; its
      // final status is SignedIn in place of Approved.
      Reply app_started = co_await request(port, http::verb::post, path, client);
      auto app_link = decode<proto::LinkStarted>(app_started);
      poll = proto::LinkPoll{app_link.poll}.to_json();
      path = "/link?code=" + app_link.code;
      Reply page = co_await request(port, http::verb::get, path);
      EXPECT_EQ(page.status, 200u);
      // Refused in the browser: denied.
      std::string body = "code=" + app_link.code + "&decision=deny", form = "application/x-www-form-urlencoded";
      path = "/link";
      Reply refused = co_await request(port, http::verb::post, path, body, form);
      EXPECT_EQ(refused.status, 200u);
      Reply denied = co_await request(port, http::verb::post, poll_path, poll);
      EXPECT_TRUE(decode<proto::LinkStatus>(denied).get<proto::LinkStatus::Denied>());

      path = "/api/apps/link";
      // A denied link is finished, so signing in takes a new link with its own code and poll
      // secret.
      Reply again = co_await request(port, http::verb::post, path, client);
      app_link = decode<proto::LinkStarted>(again);
      poll = proto::LinkPoll{app_link.poll}.to_json();
      co_await approve(port, app_link.code, "ann%40example.com");
      Reply signed_in = co_await request(port, http::verb::post, poll_path, poll);
      auto app_status = decode<proto::LinkStatus>(signed_in);
      CO_ASSERT_TRUE(app_status.get<proto::LinkStatus::SignedIn>());
      app_token = app_status.get<proto::LinkStatus::SignedIn>()->token;

      // The computer comes online and is renamed.
      std::string host_path = "/ws/host", devices = "/api/devices";
      Upgrade host = co_await open_ws(port, host_path, device_token);
      CO_ASSERT_TRUE(host.ws != nullptr);
      // Each call takes one frame, so the welcome and the name must both be read here for the read
      // after the rename to get the new name.
      std::string text = co_await next_text(*host.ws);
      EXPECT_EQ(text, Signal(Signal::Welcome{}).to_json());
      text = co_await next_text(*host.ws);
      EXPECT_EQ(text, Signal(Signal::HostName{"DESK"}).to_json());
      Reply list = co_await request(port, http::verb::get, devices, kNoText, kJson, app_token);
      auto listed = proto::Device::list_from_json(list.body);
      CO_ASSERT_TRUE(listed.ok() && listed->size() == 1);
      EXPECT_EQ((*listed)[0].id, device_id);
      EXPECT_TRUE((*listed)[0].online);

      path = "/api/device";
      body = proto::RenameDevice{"Office"}.to_json();
      // The path carries no id: the device token alone tells which computer is renamed.
      Reply renamed = co_await request(port, http::verb::patch, path, body, kJson, device_token);
      EXPECT_EQ(decode<proto::RenameDevice>(renamed).name, "Office");
      text = co_await next_text(*host.ws);
      EXPECT_EQ(text, Signal(Signal::HostName{"Office"}).to_json());

      path = "/api/devices/" + device_id + "/connect";
      body = "{}";
      // Needs the computer online, which holds as long as the host socket opened above stays open.
      Reply joined = co_await request(port, http::verb::post, path, body, kJson, app_token);
      auto join = decode<proto::JoinResponse>(joined);
      CO_ASSERT_TRUE(join.ice_servers.size() == 1);
      EXPECT_EQ(join.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

      // Refusals are ApiError bodies with their statuses.
      path = "/api/support/join";
      // Well formed, but this test asks for no support code, so the lookup has to miss.
      body = proto::JoinRequest{"000000000000"}.to_json();
      Reply no_code = co_await request(port, http::verb::post, path, body, kJson, app_token);
      EXPECT_EQ(no_code.status, 404u);
      EXPECT_EQ(decode<proto::ApiError>(no_code).error, "no such code, or it expired");
      // The body that gave 404 with a token gives 401 without one: the sign-in is checked before
      // the code.
      Reply no_token = co_await request(port, http::verb::post, path, body, kJson);
      EXPECT_EQ(no_token.status, 401u);
      body = "{\"code\":12}";
      Reply bad_body = co_await request(port, http::verb::post, path, body, kJson, app_token);
      EXPECT_EQ(bad_body.status, 400u);
      EXPECT_NE(decode<proto::ApiError>(bad_body).error.find("invalid type"), std::string::npos);
    });
    // The first process must have ended before the second starts on the same state file; 0 means
    // it ended by itself in order, not by a signal.
    EXPECT_EQ(server.stop(), 0);
  }

  {
    ServerProcess server(args);
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    run_until_done(io, [&]() -> awaitable<void> {
      std::string devices = "/api/devices", host_path = "/ws/host", path = "/api/device";
      Reply list = co_await request(port, http::verb::get, devices, kNoText, kJson, app_token);
      auto listed = proto::Device::list_from_json(list.body);
      CO_ASSERT_TRUE(listed.ok() && listed->size() == 1);
      EXPECT_EQ((*listed)[0].name, "Office");
      // The name and the last-seen time come back from the state file, while being online depends
      // on a socket to this process.
      EXPECT_FALSE((*listed)[0].online);
      EXPECT_TRUE((*listed)[0].last_seen_at.has_value());

      Upgrade host = co_await open_ws(port, host_path, device_token);
      CO_ASSERT_TRUE(host.ws != nullptr);
      // The welcome and the name are read and dropped, so that the next frame is the one the
      // removal causes.
      std::string text = co_await next_text(*host.ws);
      text = co_await next_text(*host.ws);
      Reply removed = co_await request(port, http::verb::delete_, path, kNoText, kJson, device_token);
      EXPECT_EQ(removed.status, 200u);
      text = co_await next_text(*host.ws);
      EXPECT_EQ(text, Signal(Signal::Error{"device removed"}).to_json());
      Upgrade gone = co_await open_ws(port, host_path, device_token);
      EXPECT_EQ(gone.status, 401u);

      path = "/api/app";
      Reply out = co_await request(port, http::verb::delete_, path, kNoText, kJson, app_token);
      EXPECT_EQ(out.status, 200u);
      Reply after = co_await request(port, http::verb::get, devices, kNoText, kJson, app_token);
      EXPECT_EQ(after.status, 401u);
    });
  }
  std::filesystem::remove_all(dir);
}

// The program run once with ARGS: its exit code and what it wrote to
// standard error.
std::pair<int, std::string> run_once(std::vector<std::string> args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made at descriptor 2 does not, so the child keeps
  // the pipe as its standard error only.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The program's name goes in before the pointers are taken, since inserting may move the strings
  // that argv points into.
  args.insert(args.begin(), TOLVEXAN_SERVER_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string text;
  char buf[4096];
  // Reads to the end of file, which comes only because the parent's write end is closed by now.
  // Waiting for the child first could hang: a child that fills the pipe blocks until somebody
  // reads.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  // posix_spawn returns its error instead of setting errno. It is looked at only here, so both
  // pipe ends are closed on this path too, and no wait is made for a child that was not started.
  if (spawned != 0) return {-1, "spawn"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which can't be mistaken for the
  // expected 2.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A number out of an option's range is a usage error that names the bound
// in words; CLI11's own check quoted the largest double as the range's end
// and ended with exit code 105.
TEST(ServerProcess, NumbersOutOfRangeAreUsageErrorsThatSayTheBound) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The bounds differ: 0 is refused where the number must be more than 0, while the rate limit
  // takes 0 and needs -1 to fail. Every comparison with nan is false, so a test for "0 or less"
  // alone would let it through. Text that is no number gets a message without a bound.
  const std::vector<Case> cases = {
      {{"--rate-burst", "0"}, "--rate-burst: takes a number more than 0, not 0"},
      {{"--rate-limit", "-1"}, "--rate-limit: takes a number at least 0, not -1"},
      {{"--request-time", "nan"}, "--request-time: takes a number more than 0, not nan"},
      {{"--max-waiting", "x"}, "--max-waiting: takes a number, not x"},
      {{"--max-connections", "0"}, "--max-connections: takes a number more than 0, not 0"},
  };
  for (const auto& c : cases) {
    auto [code, err] = run_once(c.args);
    EXPECT_EQ(code, 2) << c.args[0] << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("1797693"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tolvexan::server
