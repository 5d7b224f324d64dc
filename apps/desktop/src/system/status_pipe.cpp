#include "desktop/system/status_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/select.hpp"
#include "base/text.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::desktop::system {

namespace fs = std::filesystem;
namespace asio = base::asio;
using PipeSocket = asio::local::stream_protocol::socket;

namespace {

constexpr const char* kPipeTarget = "tolvexan::system::pipe";
constexpr std::size_t kPipeReadChunk = 8192;

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// A blocking client socket to the pipe whose server runs as the expected uid.
Result<int> connect_pipe_blocking(const PipeIdentity& pipe) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = pipe.path.string();
  if (p.size() >= sizeof(addr.sun_path)) return Error(p + ": the path is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  auto cred = peer_of(fd);
  if (!cred || cred->uid != pipe.server_uid) {
    ::close(fd);
    return Error("the status pipe's server is not the service's copy (uid " +
                 (cred ? std::to_string(cred->uid) : std::string("unknown")) + ")");
  }
  return fd;
}

base::Task<void> write_statuses(std::shared_ptr<PipeSocket> socket, base::WatchReceiver<proto::Status> status) {
  for (;;) {
    const std::string line = proto::status_line(status.borrow_and_update());
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bool changed = co_await status.changed();
    if (!changed) break;
  }
  // The connection still reads commands until the client closes.
  co_await base::sleep_for(std::chrono::hours(24 * 365));
}

base::Task<void> read_commands(std::shared_ptr<PipeSocket> socket,
                               base::UnboundedSender<proto::CommandKind> commands) {
  proto::LineReader lines;
  std::array<char, kPipeReadChunk> buf{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buf.data(), n));
    for (;;) {
      auto line = ec ? lines.finish() : lines.next_line();
      if (!line.ok()) {
        TVX_DEBUG(kPipeTarget, "status pipe: a client's line: {}", line.error().to_string());
        co_return;
      }
      if (!*line) break;
      auto command = proto::Command::from_json(**line);
      if (!command.ok()) continue;
      TVX_INFO(kPipeTarget, "the icon asks request={}", proto::debug_name(command->cmd));
      (void)commands.send(command->cmd);
      if (ec) break;
    }
    if (ec) co_return;
  }
}

base::Task<void> serve_pipe_client(PipeSocket socket, base::WatchReceiver<proto::Status> status,
                                   base::UnboundedSender<proto::CommandKind> commands, base::CancellationToken stop) {
  auto shared = std::make_shared<PipeSocket>(std::move(socket));
  auto reading = read_commands(shared, std::move(commands));
  auto writing = write_statuses(shared, std::move(status));
  auto stopping = stop.cancelled();
  (void)co_await base::select(std::move(reading), std::move(writing), std::move(stopping));
  boost::system::error_code ignored;
  shared->close(ignored);
}

// Makes the pipe's folder: root's (the server's) and closed to writes by
// others, so that no one else can put a socket of this name there.
Result<void> prepare_pipe_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::from_error_code(ec).context(folder.string());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Error::from_errno(errno, folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(folder.string() + " is not a folder of this user");
  }
  if (::chmod(folder.c_str(), 0755) != 0) return Error::from_errno(errno, folder.string());
  return {};
}

}  // namespace

fs::path status_pipe_path() { return os::system_root() / "pipe" / "tolvexan-remote"; }

bool pipe_peer_allowed(unsigned uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  std::error_code ec;
  return fs::exists("/run/user/" + std::to_string(uid), ec) ||
         fs::exists(os::system_root() / "sessions" / "users" / std::to_string(uid), ec);
}

namespace {

base::Task<boost::system::error_code> accept_one(asio::local::stream_protocol::acceptor* acceptor, PipeSocket* socket) {
  boost::system::error_code ec;
  co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

base::Task<void> run_status_pipe_server(base::WatchReceiver<proto::Status> status,
                                        base::UnboundedSender<proto::CommandKind> commands, fs::path path,
                                        base::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  if (auto made = prepare_pipe_folder(path.parent_path()); !made.ok()) {
    TVX_WARN(kPipeTarget, "status pipe: {}", made.error().to_string());
    co_return;
  }
  // The first instance: a server that answers keeps the name.
  PipeIdentity probe{path, static_cast<unsigned>(::geteuid())};
  if (auto other = connect_pipe_blocking(probe); other.ok()) {
    ::close(*other);
    TVX_WARN(kPipeTarget, "status pipe: {}: another process already serves it", path.string());
    co_return;
  }
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    TVX_WARN(kPipeTarget, "status pipe: {}", ec.message());
    co_return;
  }
  // Any local program may connect; who it is, is checked per connection.
  ::chmod(path.c_str(), 0666);
  for (;;) {
    PipeSocket socket(ex);
    auto accepting = accept_one(&acceptor, &socket);
    auto stopping = stop.cancelled();
    auto woke = co_await base::select(std::move(accepting), std::move(stopping));
    if (woke.index() == 1) break;
    ec = std::get<0>(woke);
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      TVX_DEBUG(kPipeTarget, "status pipe: {}", ec.message());
      continue;
    }
    auto cred = peer_of(socket.native_handle());
    if (!cred || !pipe_peer_allowed(cred->uid)) {
      TVX_INFO(kPipeTarget, "status pipe: refused a client uid={}", cred ? std::to_string(cred->uid) : "unknown");
      continue;
    }
    auto serving = serve_pipe_client(std::move(socket), status, commands, stop);
    base::spawn(ex, std::move(serving));
  }
}

std::optional<proto::Status> query_service_status(const PipeIdentity& pipe) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  try {
    std::thread([answer, pipe] {
      auto fd = connect_pipe_blocking(pipe);
      if (!fd.ok()) {
        answer->set_value(std::nullopt);
        return;
      }
      std::string line;
      char buf[kPipeReadChunk];
      std::optional<std::string> out;
      for (;;) {
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 600) <= 0) break;
        ssize_t n = ::read(*fd, buf, sizeof(buf));
        if (n <= 0) {
          if (!line.empty()) out = line;
          break;
        }
        line.append(buf, static_cast<std::size_t>(n));
        if (auto lf = line.find('\n'); lf != std::string::npos) {
          out = line.substr(0, lf + 1);
          break;
        }
        if (line.size() > proto::kMaxLineBytes) break;
      }
      ::close(*fd);
      if (out && !base::utf8::is_valid(*out)) out.reset();
      answer->set_value(std::move(out));
    }).detach();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (future.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) return std::nullopt;
  auto line = future.get();
  if (!line) return std::nullopt;
  auto status = proto::Status::from_json(base::text::trim_ascii(*line));
  if (!status.ok()) return std::nullopt;
  return std::move(*status);
}

void send_pipe_command(proto::CommandKind kind, const PipeIdentity& pipe) {
  auto fd = connect_pipe_blocking(pipe);
  if (!fd.ok()) {
    TVX_DEBUG(kPipeTarget, "asking the service: {}", fd.error().to_string());
    return;
  }
  const std::string line = proto::command_line(proto::Command{kind});
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(*fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      TVX_DEBUG(kPipeTarget, "asking the service: {}", std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(*fd);
}

namespace {

// One connection of the tray agent's client: statuses in, commands out.
base::Task<void> pipe_client_lines(std::shared_ptr<PipeSocket> socket,
                                   std::function<void(std::optional<proto::Status>)> post,
                                   std::shared_ptr<std::atomic<bool>> announced) {
  proto::LineReader lines;
  std::array<char, kPipeReadChunk> buf{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buf.data(), n));
    for (;;) {
      auto line = ec ? lines.finish() : lines.next_line();
      if (!line.ok()) co_return;
      if (!*line) break;
      auto status = proto::Status::from_json(**line);
      if (!status.ok()) continue;
      if (status->state.get<proto::State::Online>() != nullptr && !announced->exchange(true)) {
        std::string text = "Online: \"" + base::text::strip_control(status->name) +
                           "\" is reachable; remote access runs as a service.\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
      post(std::move(*status));
      if (ec) break;
    }
    if (ec) co_return;
  }
}

base::Task<void> pipe_client_commands(std::shared_ptr<PipeSocket> socket, base::Receiver<proto::CommandKind>* commands) {
  for (;;) {
    auto kind = co_await commands->recv();
    if (!kind) break;
    const std::string line = proto::command_line(proto::Command{*kind});
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  }
  // A closed command channel: only the reading goes on.
  co_await base::sleep_for(std::chrono::hours(24 * 365));
}

}  // namespace

base::Task<void> run_pipe_client(std::function<void(std::optional<proto::Status>)> post,
                                 std::shared_ptr<std::atomic<bool>> announced,
                                 base::Receiver<proto::CommandKind> commands, base::CancellationToken cancel,
                                 PipeIdentity pipe) {
  auto ex = co_await asio::this_coro::executor;
  while (!cancel.is_cancelled()) {
    auto fd = connect_pipe_blocking(pipe);
    if (!fd.ok()) {
      auto waiting = base::sleep_for(std::chrono::seconds(2));
      auto cancelled = cancel.cancelled();
      (void)co_await base::select(std::move(waiting), std::move(cancelled));
      continue;
    }
    auto socket = std::make_shared<PipeSocket>(ex, asio::local::stream_protocol(), *fd);
    auto reading = pipe_client_lines(socket, post, announced);
    auto writing = pipe_client_commands(socket, &commands);
    auto cancelled = cancel.cancelled();
    auto ended = co_await base::select(std::move(reading), std::move(writing), std::move(cancelled));
    boost::system::error_code ignored;
    socket->close(ignored);
    if (ended.index() == 2) break;
    post(std::nullopt);
  }
}

}  // namespace tolvexan::desktop::system
