#include "desktop/system/status_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstring>
#include <future>
#include <thread>

#include "base/backoff.hpp"
#include "base/detail/wait_list.hpp"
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

using Clock = std::chrono::steady_clock;

base::Task<void> read_commands(std::shared_ptr<PipeSocket> socket, base::UnboundedSender<proto::CommandKind> commands,
                               std::shared_ptr<std::atomic<Clock::rep>> last_input) {
  proto::LineReader lines;
  std::array<char, kPipeReadChunk> buf{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      last_input->store(Clock::now().time_since_epoch().count());
      lines.feed(std::string_view(buf.data(), n));
    }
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

// Ends once the client has sent nothing for `idle`.
base::Task<void> idle_watch(std::shared_ptr<std::atomic<Clock::rep>> last_input, Clock::duration idle) {
  for (;;) {
    const Clock::time_point due = Clock::time_point(Clock::duration(last_input->load())) + idle;
    if (Clock::now() >= due) co_return;
    co_await base::sleep_until(due);
  }
}

// The server's connections, counted per uid and in all; the server waits
// for the count to reach nothing before it returns.
struct PipeSlots {
  std::mutex mutex;
  base::detail::WaitList waiters;
  std::map<unsigned, std::size_t> per_uid;
  std::size_t total = 0;

  bool take(unsigned uid, const PipeLimits& limits) {
    std::lock_guard lock(mutex);
    std::size_t& mine = per_uid[uid];
    if (mine >= limits.per_peer || total >= limits.total) {
      if (mine == 0) per_uid.erase(uid);
      return false;
    }
    ++mine;
    ++total;
    return true;
  }
  void give_back(unsigned uid) {
    std::vector<base::detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(mutex);
      if (--per_uid[uid] == 0) per_uid.erase(uid);
      if (--total == 0) wake = waiters.take_all();
    }
    base::detail::complete_all(std::move(wake));
  }
};

// Gives the connection's slot back however its task ends (dropped with the
// runtime included).
struct SlotHold {
  std::shared_ptr<PipeSlots> slots;
  unsigned uid;
  SlotHold(std::shared_ptr<PipeSlots> s, unsigned u) : slots(std::move(s)), uid(u) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { slots->give_back(uid); }
};

base::Task<void> serve_pipe_client(PipeSocket socket, base::WatchReceiver<proto::Status> status,
                                   base::UnboundedSender<proto::CommandKind> commands, base::CancellationToken stop,
                                   std::shared_ptr<SlotHold> hold, Clock::duration idle) {
  auto kept = std::move(hold);
  auto shared = std::make_shared<PipeSocket>(std::move(socket));
  auto last_input = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  auto reading = read_commands(shared, std::move(commands), last_input);
  auto writing = write_statuses(shared, std::move(status));
  auto stopping = stop.cancelled();
  auto idling = idle_watch(last_input, idle);
  auto ended = co_await base::select(std::move(reading), std::move(writing), std::move(stopping), std::move(idling));
  if (ended.index() == 3) TVX_DEBUG(kPipeTarget, "status pipe: dropped a client that sent nothing for a while");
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

Result<void> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_errno(errno, "the descriptor limit");
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_errno(errno, "the descriptor limit");
  return {};
}

fs::path status_pipe_path() { return os::system_root() / "pipe" / "tolvexan-remote"; }

bool pipe_peer_allowed(unsigned uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  std::error_code ec;
  return fs::exists("/run/user/" + std::to_string(uid), ec) ||
         fs::exists(os::system_root() / "sessions" / "users" / std::to_string(uid), ec);
}

namespace {

using Clock = std::chrono::steady_clock;

base::Task<boost::system::error_code> accept_one(asio::local::stream_protocol::acceptor* acceptor, PipeSocket* socket) {
  boost::system::error_code ec;
  co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

base::Task<void> run_status_pipe_server(base::WatchReceiver<proto::Status> status,
                                        base::UnboundedSender<proto::CommandKind> commands, fs::path path,
                                        base::CancellationToken stop, PipeLimits limits) {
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
  auto slots = std::make_shared<PipeSlots>();
  unsigned failures = 0;
  base::LogGate failure_log(std::chrono::seconds(10));
  base::LogGate refusal_log(std::chrono::seconds(10));
  for (;;) {
    PipeSocket socket(ex);
    auto accepting = accept_one(&acceptor, &socket);
    auto stopping = stop.cancelled();
    auto woke = co_await base::select(std::move(accepting), std::move(stopping));
    // A client that came in together with the stop is not served: it would get this server's last status after
    // the server was told to go, and a client that reconnects at once would take it for the next server's.
    if (woke.index() == 1 || stop.is_cancelled()) break;
    ec = std::get<0>(woke);
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (!base::out_of_resources(ec)) {
        TVX_DEBUG(kPipeTarget, "status pipe: {}", ec.message());
        continue;
      }
      // The client stays queued; it is taken when descriptors are free again.
      ++failures;
      if (failure_log.allow(Clock::now())) {
        TVX_WARN(kPipeTarget, "status pipe: {} (like it {} more times since the last report)", ec.message(),
                 failure_log.held_back());
      }
      auto pausing = base::sleep_for(base::accept_pause(failures));
      auto stopped = stop.cancelled();
      if ((co_await base::select(std::move(pausing), std::move(stopped))).index() == 1) break;
      continue;
    }
    failures = 0;
    auto cred = peer_of(socket.native_handle());
    if (!cred || !pipe_peer_allowed(cred->uid)) {
      if (refusal_log.allow(Clock::now())) {
        TVX_INFO(kPipeTarget, "status pipe: refused a client uid={} (and {} more since the last report)",
                 cred ? std::to_string(cred->uid) : "unknown", refusal_log.held_back());
      }
      continue;
    }
    if (!slots->take(cred->uid, limits)) {
      if (refusal_log.allow(Clock::now())) {
        TVX_INFO(kPipeTarget, "status pipe: too many clients, refused uid={} (and {} more since the last report)",
                 cred->uid, refusal_log.held_back());
      }
      continue;
    }
    auto hold = std::make_shared<SlotHold>(slots, cred->uid);
    auto serving = serve_pipe_client(std::move(socket), status, commands, stop, std::move(hold), limits.idle);
    base::spawn(ex, std::move(serving));
  }
  // No client is queued behind a server that is going; every connection ends with `stop`, none outlives the server.
  acceptor.close(ec);
  if (stop.is_cancelled()) co_await base::detail::wait_until(slots, [p = slots.get()] { return p->total == 0; });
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

// Writes the tray's commands, and an empty line (which the server ignores)
// whenever kPipeKeepAlive passes without one, so that the server does not
// take this quiet client for an idle one.
base::Task<void> pipe_client_commands(std::shared_ptr<PipeSocket> socket, base::Receiver<proto::CommandKind>* commands) {
  bool open = true;
  for (;;) {
    std::string line = "\n";
    if (open) {
      auto asked = commands->recv();
      auto waited = base::sleep_for(kPipeKeepAlive);
      auto woke = co_await base::select(std::move(asked), std::move(waited));
      if (woke.index() == 0) {
        auto& kind = std::get<0>(woke);
        if (kind) {
          line = proto::command_line(proto::Command{*kind});
        } else {
          open = false;  // a closed command channel: the keep-alive goes on
          continue;
        }
      }
    } else {
      co_await base::sleep_for(kPipeKeepAlive);
    }
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  }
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
