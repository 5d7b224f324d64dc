#include "desktop/system/status_pipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../scoped_env.hpp"

extern char** environ;

namespace tolvexan::desktop::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int dial(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one line within the time limit; none at the end of the stream.
std::optional<std::string> read_line(int fd, std::string& buf, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto lf = buf.find('\n'); lf != std::string::npos) {
      std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The servers of these tests run as whoever runs the tests, and so are the
// identity their clients expect.
PipeIdentity own_pipe() { return PipeIdentity{status_pipe_path(), static_cast<unsigned>(::geteuid())}; }

proto::Status status_of(std::string name, proto::State state) { return proto::Status{std::move(name), std::move(state)}; }

class StatusPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvx-pipe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env_.set("TOLVEXAN_SYSTEM_ROOT", root_.string());
  }
  void TearDown() override {
    // The servers end before their runtime does, as at the end of a run.
    stop_.cancel();
    for (auto& task : servers_) task.wait_blocking_for(5s);
    fs::remove_all(root_);
  }

  // A server on the runtime with its watch and command channel.
  struct Server {
    base::WatchSender<proto::Status> status;
    base::Receiver<proto::CommandKind> commands;
    base::JoinHandle<void> task;
  };
  Server start_server(PipeLimits limits = {}) {
    auto [tx, rx] = base::watch(status_of("office-pc", proto::State::Starting{}));
    auto [ctx, crx] = base::unbounded_channel<proto::CommandKind>();
    auto task =
        runtime_.spawn(run_status_pipe_server(std::move(rx), std::move(ctx), status_pipe_path(), stop_, limits));
    servers_.push_back(task);
    // Ready once a client gets its first line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!query_service_status(own_pipe()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return Server{std::move(tx), std::move(crx), std::move(task)};
  }

  base::Runtime runtime_{2};
  fs::path root_;
  testing::ScopedEnv env_;
  base::CancellationToken stop_;
  std::vector<base::JoinHandle<void>> servers_;
};

TEST_F(StatusPipeTest, NoServerAndASilentServerAnswerNone) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_service_status(own_pipe()));
  send_pipe_command(proto::CommandKind::Pause, own_pipe());  // nothing to reach: no error, no wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);

  // A listener that accepts and never writes.
  fs::create_directories(status_pipe_path().parent_path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, status_pipe_path().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_service_status(own_pipe()));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 2s);
  ::close(listener);
}

TEST_F(StatusPipeTest, ClientsGetTheStatusAtOnceAndOnEveryChangeAndCommandsArrive) {
  auto server = start_server();
  auto first = query_service_status(own_pipe());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, status_of("office-pc", proto::State::Starting{}));

  int a = dial(status_pipe_path());
  int b = dial(status_pipe_path());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string abuf, bbuf;
  EXPECT_EQ(read_line(a, abuf), R"({"name":"office-pc","state":"starting"})");
  EXPECT_EQ(read_line(b, bbuf), R"({"name":"office-pc","state":"starting"})");
  server.status.send(status_of("office-pc", proto::State::Online{}));
  EXPECT_EQ(read_line(a, abuf), R"({"name":"office-pc","state":"online"})");
  EXPECT_EQ(read_line(b, bbuf), R"({"name":"office-pc","state":"online"})");
  // Nothing more without a change.
  EXPECT_FALSE(read_line(a, abuf, 100ms));

  // CR LF, an empty line, an unknown command: the first counts, the rest is
  // ignored and the connection stays.
  write_all(a, "{\"cmd\":\"pause\"}\r\n\n{\"cmd\":\"reboot\"}\nnot json\n");
  write_all(b, "{\"cmd\":\"resume\"}");  // the last line without its LF counts at the end
  ::shutdown(b, SHUT_WR);
  write_all(a, "{\"cmd\":\"check_updates\"}\n");
  std::vector<proto::CommandKind> got;
  for (int i = 0; i < 3; ++i) {
    auto kind = server.commands.recv_blocking(5s);
    ASSERT_TRUE(kind);
    got.push_back(*kind);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<proto::CommandKind>{proto::CommandKind::Pause, proto::CommandKind::Resume,
                                                  proto::CommandKind::CheckUpdates}));
  ::close(a);
  ::close(b);
  EXPECT_TRUE(query_service_status(own_pipe()));  // still accepting
}

TEST_F(StatusPipeTest, InvalidUtf8AndOverlongLinesEndOnlyThatConnection) {
  auto server = start_server();
  for (std::string bad : {std::string("{\"cmd\":\"pa\xC3\x28use\"}\n"), std::string(proto::kMaxLineBytes + 10, 'x')}) {
    int fd = dial(status_pipe_path());
    ASSERT_GE(fd, 0);
    std::string buf;
    ASSERT_TRUE(read_line(fd, buf));
    write_all(fd, bad);
    // The server closes: the next read sees the end, not a time-out.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_LE(::read(fd, &c, 1), 0);  // the end, or a reset for the unread bytes
    ::close(fd);
  }
  EXPECT_FALSE(server.commands.try_recv());
  EXPECT_TRUE(query_service_status(own_pipe()));
}

// Whether the server closed `fd` without a word: the end of the stream
// comes, not a line and not a time-out.
bool closed_unanswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

TEST_F(StatusPipeTest, ConnectionsAreCappedPerUserAndInAll) {
  struct Case {
    PipeLimits limits;
    std::size_t allowed;
  };
  for (const Case& c : {Case{PipeLimits{3, 100, std::chrono::hours(1)}, 3},  // one user's share
                        Case{PipeLimits{100, 2, std::chrono::hours(1)}, 2}}) {  // everyone's
    SCOPED_TRACE(c.allowed);
    auto server = start_server(c.limits);
    // The readiness check's connection may still hold its slot: wait it out.
    std::vector<int> held;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (held.size() < c.allowed) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      int fd = dial(status_pipe_path());
      std::string buf;
      if (fd >= 0 && read_line(fd, buf)) {
        held.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    for (int extra = 0; extra < 20; ++extra) {
      int fd = dial(status_pipe_path());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(closed_unanswered(fd));
      ::close(fd);
    }
    // A slot given back is taken by the next client.
    ::close(held.back());
    held.pop_back();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      int fd = dial(status_pipe_path());
      std::string buf;
      answered = fd >= 0 && read_line(fd, buf).has_value();
      if (answered) {
        held.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    EXPECT_TRUE(answered);
    for (int fd : held) ::close(fd);
    stop_.cancel();
    EXPECT_TRUE(server.task.wait_blocking_for(5s));
    stop_ = base::CancellationToken();
  }
}

TEST_F(StatusPipeTest, AClientThatSendsNothingIsDropped) {
  auto server = start_server(PipeLimits{8, 64, 300ms});
  int quiet = dial(status_pipe_path());
  ASSERT_GE(quiet, 0);
  std::string buf;
  ASSERT_TRUE(read_line(quiet, buf));
  EXPECT_TRUE(closed_unanswered(quiet));
  ::close(quiet);
  EXPECT_TRUE(query_service_status(own_pipe()));  // still serving
}

TEST_F(StatusPipeTest, ASecondServerIsRefusedAndTheFirstServesOn) {
  auto server = start_server();
  auto [tx, rx] = base::watch(status_of("other", proto::State::Paused{}));
  auto [ctx, crx] = base::unbounded_channel<proto::CommandKind>();
  auto second = runtime_.spawn(run_status_pipe_server(std::move(rx), std::move(ctx), status_pipe_path(), stop_));
  EXPECT_TRUE(second.wait_blocking_for(5s));
  auto status = query_service_status(own_pipe());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "office-pc");
}

TEST_F(StatusPipeTest, ServerAndClientsOfAnotherUidAreRefused) {
  auto server = start_server();
  // The client refuses a server that is not of the expected uid.
  EXPECT_FALSE(query_service_status(PipeIdentity{status_pipe_path(), ::geteuid() + 1}));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A process of a user without a login session gets no line.
  const std::string script =
      "import os, socket, sys\n"
      "os.setgid(65534); os.setuid(65534)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.connect(sys.argv[1])\n"
      "except OSError:\n"
      "    sys.exit(0)\n"
      "s.settimeout(3)\n"
      "try:\n"
      "    data = s.recv(100)\n"
      "except OSError:\n"
      "    data = b''\n"
      "sys.exit(1 if data else 0)\n";
  const std::string path = status_pipe_path().string();
  std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                          const_cast<char*>(script.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the other user read a status line";
}

TEST_F(StatusPipeTest, TheTrayClientFollowsAServerRestartAndAnnouncesOnce) {
  base::Runtime client_runtime(2);  // outlives the channels below
  auto [posted_tx, posted_rx] = base::unbounded_channel<std::optional<proto::Status>>();
  auto announced = std::make_shared<std::atomic<bool>>(false);
  auto [cmd_tx, cmd_rx] = base::unbounded_channel<proto::CommandKind>();
  base::CancellationToken cancel;
  // A command made before any server exists waits for the connection.
  (void)cmd_tx.send(proto::CommandKind::Disconnect);
  auto client = client_runtime.spawn(run_pipe_client(
      [tx = posted_tx](std::optional<proto::Status> s) mutable { (void)tx.send(std::move(s)); }, announced,
      std::move(cmd_rx), cancel, own_pipe()));
  auto next = [&rx = posted_rx] { return rx.recv_blocking(10s); };

  for (int run = 0; run < 2; ++run) {
    base::CancellationToken server_stop;
    auto [tx, rx] = base::watch(status_of("office-pc", proto::State::Starting{}));
    auto [ctx, crx] = base::unbounded_channel<proto::CommandKind>();
    auto server = client_runtime.spawn(run_status_pipe_server(std::move(rx), std::move(ctx), status_pipe_path(), server_stop));
    // A connection made while the last run was closing may end at once.
    auto first = next();
    while (first && !*first) first = next();
    ASSERT_TRUE(first && *first) << "run " << run;
    EXPECT_EQ((*first)->state, proto::State(proto::State::Starting{}));
    if (run == 0) {
      EXPECT_EQ(crx.recv_blocking(5s), std::optional<proto::CommandKind>(proto::CommandKind::Disconnect));
    }
    tx.send(status_of("office-pc", proto::State::Online{}));
    auto online = next();
    ASSERT_TRUE(online && *online) << "run " << run;
    EXPECT_EQ((*online)->state, proto::State(proto::State::Online{}));
    EXPECT_TRUE(announced->load());
    server_stop.cancel();
    EXPECT_TRUE(server.wait_blocking_for(5s));
    // The end of the connection posts none.
    auto gone = next();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
  }
  cancel.cancel();
  EXPECT_TRUE(client.wait_blocking_for(5s));
}

}  // namespace
}  // namespace tolvexan::desktop::system
