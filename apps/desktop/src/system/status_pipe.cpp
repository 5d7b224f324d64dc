#include "desktop/system/status_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <array>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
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

// What the server keeps about the commands of its clients, per uid and in
// all: a uid's budget of commands (a steady rate with a short burst, so that
// one user's flood neither queues work without bound nor holds back anyone
// else's), the summaries of its repeated log lines, and the one update
// check a minute that the pipe may ask for.
class CommandDesk {
 public:
  // A uid's commands go to the runner one each kEvery at most, after a
  // burst of kBurst.
  static constexpr Clock::duration kEvery = std::chrono::milliseconds(250);
  static constexpr int kBurst = 8;
  static constexpr Clock::duration kCheckEvery = std::chrono::seconds(60);
  static constexpr Clock::duration kLogEvery = std::chrono::seconds(10);
  static constexpr Clock::duration kConnectEvery = std::chrono::milliseconds(50);
  static constexpr int kConnectBurst = 40;
  static constexpr std::size_t kBytesPerSecond = 32 * 1024;
  static constexpr std::size_t kBytesBurst = 64 * 1024;
  static constexpr Clock::duration kPerByte = std::chrono::nanoseconds(std::chrono::seconds(1)) / kBytesPerSecond;

  // When the next command of `uid` may go to the runner: at once within the
  // burst, then one each kEvery.
  Clock::time_point reserve(unsigned uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Clock::time_point& due = peer(uid).due;
    due = std::max(due, now);
    const Clock::time_point at = std::max(now, due - kEvery * (kBurst - 1));
    due += kEvery;
    return at;
  }

  // When a client of `uid` may read again after `bytes`: a uid's clients
  // read kBytesPerSecond together, after a burst of kBytesBurst, so that
  // no one keeps the server busy with lines (a tray sends a few a minute).
  Clock::time_point read_bytes(unsigned uid, std::size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Clock::time_point& due = peer(uid).read_due;
    due = std::max(due, now - static_cast<Clock::rep>(kBytesBurst) * kPerByte) + static_cast<Clock::rep>(bytes) * kPerByte;
    return std::max(now, due);
  }

  // Whether `uid` may connect once more at `now`: kConnectEvery on average,
  // after a burst of kConnectBurst.
  bool connect(unsigned uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Clock::time_point& due = peer(uid).connect_due;
    due = std::max(due, now);
    if (due - now > kConnectEvery * kConnectBurst) return false;
    due += kConnectEvery;
    return true;
  }

  enum class Check { now, later, coalesced };
  // An update check asked for at `now`: at once when none went for a minute,
  // else one kept for the end of that minute (`*at`); more are coalesced.
  Check check(Clock::time_point now, Clock::time_point* at) {
    std::lock_guard lock(mutex_);
    if (check_pending_) return Check::coalesced;
    if (!last_check_ || now - *last_check_ >= kCheckEvery) {
      last_check_ = now;
      return Check::now;
    }
    check_pending_ = true;
    *at = *last_check_ + kCheckEvery;
    last_check_ = *at;
    return Check::later;
  }
  void check_sent() {
    std::lock_guard lock(mutex_);
    check_pending_ = false;
  }

  // Logs the commands a read of `uid` brought, `counts` by kind: one line
  // per kind and kLogEvery, with how many like it came since the last one.
  void log_asked(unsigned uid, const std::array<std::size_t, 4>& counts, Clock::time_point now) {
    std::array<std::optional<std::size_t>, 4> lines{};
    {
      std::lock_guard lock(mutex_);
      Peer& p = peer(uid);
      for (std::size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] == 0) continue;
        if (p.logs[k].allow(now)) {
          lines[k] = p.logs[k].held_back() + counts[k] - 1;
        } else {
          p.logs[k].hold(counts[k] - 1);
        }
      }
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (!lines[k]) continue;
      const auto name = proto::debug_name(static_cast<proto::CommandKind>(k));
      if (*lines[k] == 0) {
        TVX_INFO(kPipeTarget, "the icon asks request={}", name);
      } else {
        TVX_INFO(kPipeTarget, "the icon asks request={} uid={} (and {} more like it since the last report)", name,
                 uid, *lines[k]);
      }
    }
  }

 private:
  struct Peer {
    Clock::time_point due{};
    Clock::time_point read_due{};
    Clock::time_point connect_due{};
    std::array<base::LogGate, 4> logs{base::LogGate(kLogEvery), base::LogGate(kLogEvery), base::LogGate(kLogEvery),
                                       base::LogGate(kLogEvery)};
  };
  // Kept when a uid's last connection goes, so that connecting anew earns
  // no fresh burst; one entry per user with a login session at most.
  Peer& peer(unsigned uid) { return peers_.try_emplace(uid).first->second; }

  std::mutex mutex_;
  std::map<unsigned, Peer> peers_;
  std::optional<Clock::time_point> last_check_;
  bool check_pending_ = false;
};

// The update check kept for later: sent at `at` unless the server stops.
base::Task<void> send_check_later(std::shared_ptr<CommandDesk> desk,
                                  base::UnboundedSender<proto::CommandKind> commands, Clock::time_point at,
                                  base::CancellationToken stop) {
  auto waiting = base::sleep_until(at);
  auto stopping = stop.cancelled();
  const bool stopped = (co_await base::select(std::move(waiting), std::move(stopping))).index() == 1;
  desk->check_sent();
  if (!stopped) (void)commands.send(proto::CommandKind::CheckUpdates);
}

// Reads a client's commands. What one read brings is looked at as a whole:
// a command that repeats the one before it, or a second update check, is
// already pending and goes no further. The rest goes to the runner within
// the uid's budget; while the reader waits for it, it reads nothing more,
// so a flood stays in the client's socket, bounded by the system.
base::Task<void> read_commands(std::shared_ptr<PipeSocket> socket, base::UnboundedSender<proto::CommandKind> commands,
                               std::shared_ptr<std::atomic<Clock::rep>> last_input, std::shared_ptr<CommandDesk> desk,
                               unsigned uid, base::CancellationToken stop) {
  proto::LineReader lines;
  std::array<char, kPipeReadChunk> buf{};
  std::vector<proto::CommandKind> pending;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      last_input->store(Clock::now().time_since_epoch().count());
      lines.feed(std::string_view(buf.data(), n));
    }
    bool bad = false;
    std::array<std::size_t, 4> counts{};
    pending.clear();
    for (;;) {
      auto line = ec ? lines.finish() : lines.next_line();
      if (!line.ok()) {
        TVX_DEBUG(kPipeTarget, "status pipe: a client's line: {}", line.error().to_string());
        bad = true;
        break;
      }
      if (!*line) break;
      auto command = proto::Command::from_json(**line);
      if (!command.ok()) continue;
      const proto::CommandKind kind = command->cmd;
      ++counts[static_cast<std::size_t>(kind)];
      if (!pending.empty() && pending.back() == kind) continue;
      if (kind == proto::CommandKind::CheckUpdates &&
          std::find(pending.begin(), pending.end(), kind) != pending.end()) {
        continue;
      }
      pending.push_back(kind);
      if (ec) break;
    }
    desk->log_asked(uid, counts, Clock::now());
    for (proto::CommandKind kind : pending) {
      const Clock::time_point now = Clock::now();
      if (kind == proto::CommandKind::CheckUpdates) {
        Clock::time_point at{};
        switch (desk->check(now, &at)) {
          case CommandDesk::Check::now: (void)commands.send(kind); break;
          case CommandDesk::Check::later:
            base::spawn(co_await asio::this_coro::executor, send_check_later(desk, commands, at, stop));
            break;
          case CommandDesk::Check::coalesced: break;
        }
        continue;
      }
      const Clock::time_point due = desk->reserve(uid, now);
      if (due > now) co_await base::sleep_until(due);
      (void)commands.send(kind);
    }
    if (bad || ec) co_return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point next_read = desk->read_bytes(uid, n, now);
    if (next_read > now) co_await base::sleep_until(next_read);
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
                                   std::shared_ptr<SlotHold> hold, std::shared_ptr<CommandDesk> desk,
                                   Clock::duration idle) {
  auto kept = std::move(hold);
  auto shared = std::make_shared<PipeSocket>(std::move(socket));
  auto last_input = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  auto reading = read_commands(shared, std::move(commands), last_input, std::move(desk), kept->uid, stop);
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
  TVX_CHECK(base::make_folders(folder, base::FileAccess::usual).context(folder.string()));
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

// The uids of the users with a login session: the numeric names in
// /run/user and in sessions/users under the system root.
std::vector<unsigned> session_uids() {
  std::set<unsigned> uids;
  for (const fs::path& folder : {fs::path("/run/user"), os::system_root() / "sessions" / "users"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const unsigned long long uid = std::stoull(name);
      if (uid < 0xFFFFFFFFull) uids.insert(static_cast<unsigned>(uid));
    }
  }
  return {uids.begin(), uids.end()};
}

// Lets only its owner, root and `uids` connect to the socket at `path`: mode
// 0600 and an access-list entry (read, write) for each of `uids`. The system
// then turns everyone else away at connect, before this process hears of
// them.
Result<void> grant_pipe(const fs::path& path, const std::vector<unsigned>& uids) {
  const unsigned owner = ::geteuid();
  std::string acl;
  auto put = [&acl](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (unsigned b = 0; b < 2; ++b) acl.push_back(static_cast<char>((tag >> (8 * b)) & 0xFF));
    for (unsigned b = 0; b < 2; ++b) acl.push_back(static_cast<char>((perm >> (8 * b)) & 0xFF));
    for (unsigned b = 0; b < 4; ++b) acl.push_back(static_cast<char>((id >> (8 * b)) & 0xFF));
  };
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  constexpr std::uint16_t kReadWrite = 6;
  acl.append(std::string("\x02\x00\x00\x00", 4));  // the format's version
  put(0x01, kReadWrite, kNoId);                     // the owner
  std::size_t users = 0;
  for (unsigned uid : uids) {  // ascending, as the format wants
    if (uid == owner || uid == 0) continue;
    put(0x02, kReadWrite, uid);
    ++users;
  }
  put(0x04, 0, kNoId);                      // the owning group
  if (users > 0) put(0x10, kReadWrite, kNoId);  // the mask
  put(0x20, 0, kNoId);                      // everyone else
  if (users == 0) {
    if (::chmod(path.c_str(), 0600) != 0) return Error::from_errno(errno, path.string());
    if (::lremovexattr(path.c_str(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
      return Error::from_errno(errno, path.string());
    }
    return {};
  }
  // The list sets the mode's bits too, in one step.
  if (::lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return Error::from_errno(errno, path.string() + ": its access list");
  }
  return {};
}

// Keeps the pipe's access list to the users with a login session, looking
// again each second. Where the file system keeps no access lists the pipe
// is open to all, and the check of each connection is all there is.
// A uid that connects far more often than any client needs is left out of
// the list for a while (its connects fail at once), however many login
// sessions it has.
struct PipeGrants {
  static constexpr Clock::duration kShutOut = std::chrono::seconds(10);

  fs::path path;
  std::optional<std::vector<unsigned>> granted;
  bool open_to_all = false;
  std::map<unsigned, Clock::time_point> shut_out;

  bool is_shut_out(unsigned uid, Clock::time_point now) const {
    auto it = shut_out.find(uid);
    return it != shut_out.end() && now < it->second;
  }
  void shut(unsigned uid, Clock::time_point now) {
    shut_out[uid] = now + kShutOut;
    refresh();
  }

  void refresh() {
    const Clock::time_point now = Clock::now();
    std::erase_if(shut_out, [now](const auto& entry) { return entry.second <= now; });
    auto uids = session_uids();
    std::erase_if(uids, [this](unsigned uid) { return shut_out.count(uid) != 0; });
    if (granted && *granted == uids) return;
    if (auto r = grant_pipe(path, uids); !r.ok()) {
      if (!open_to_all) {
        TVX_WARN(kPipeTarget, "status pipe: {}; every connection is checked instead", r.error().to_string());
        ::chmod(path.c_str(), 0666);
        open_to_all = true;
      }
    } else {
      open_to_all = false;
    }
    granted = std::move(uids);
  }
};

base::Task<void> keep_pipe_grants(std::shared_ptr<PipeGrants> grants, base::CancellationToken stop,
                                  std::shared_ptr<std::atomic<bool>> over) {
  while (!over->load()) {
    auto waiting = base::sleep_for(std::chrono::seconds(1));
    auto stopping = stop.cancelled();
    if ((co_await base::select(std::move(waiting), std::move(stopping))).index() == 1) co_return;
    if (!over->load()) grants->refresh();
  }
}

// The runtime's own executor under the strands that `ex` may be (a task
// spawned from a task runs on a strand of its parent's strand).
base::Executor outermost(base::Executor ex) {
  while (const auto* strand = ex.target<asio::strand<base::Executor>>()) {
    base::Executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

base::Task<void> serve_status_pipe(base::WatchReceiver<proto::Status> status,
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
  // Only the users with a login session may connect; who it is, is checked
  // again per connection.
  auto grants = std::make_shared<PipeGrants>();
  grants->path = path;
  grants->refresh();
  auto grants_over = std::make_shared<std::atomic<bool>>(false);
  base::spawn(ex, keep_pipe_grants(grants, stop, grants_over));
  acceptor.non_blocking(true, ec);
  auto slots = std::make_shared<PipeSlots>();
  auto desk = std::make_shared<CommandDesk>();
  unsigned failures = 0;
  base::LogGate failure_log(std::chrono::seconds(10));
  base::LogGate refusal_log(std::chrono::seconds(10));
  // Serves an accepted client, or closes it unanswered: a refusal costs a
  // look at its credentials and nothing more.
  base::LogGate shut_log(std::chrono::seconds(10));
  auto admit = [&](PipeSocket socket) {
    auto cred = peer_of(socket.native_handle());
    const Clock::time_point now = Clock::now();
    if (cred && grants->is_shut_out(cred->uid, now)) return;
    if (cred && cred->uid != 0 && cred->uid != ::geteuid() && !desk->connect(cred->uid, now)) {
      grants->shut(cred->uid, now);
      if (shut_log.allow(now)) {
        TVX_WARN(kPipeTarget, "status pipe: uid={} connects too often; shut out for a while (and {} more since the "
                 "last report)", cred->uid, shut_log.held_back());
      }
      return;
    }
    if (!cred || !pipe_peer_allowed(cred->uid)) {
      if (refusal_log.allow(Clock::now())) {
        TVX_INFO(kPipeTarget, "status pipe: refused a client uid={} (and {} more since the last report)",
                 cred ? std::to_string(cred->uid) : "unknown", refusal_log.held_back());
      }
      return;
    }
    if (!slots->take(cred->uid, limits)) {
      if (refusal_log.allow(Clock::now())) {
        TVX_INFO(kPipeTarget, "status pipe: too many clients, refused uid={} (and {} more since the last report)",
                 cred->uid, refusal_log.held_back());
      }
      return;
    }
    auto hold = std::make_shared<SlotHold>(slots, cred->uid);
    base::spawn(ex, serve_pipe_client(std::move(socket), status, commands, stop, std::move(hold), desk, limits.idle));
  };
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
    admit(std::move(socket));
    // Whoever else is queued is taken in the same turn, without a wait each.
    for (int more = 0; more < 256; ++more) {
      PipeSocket next(ex);
      acceptor.accept(next, ec);
      if (ec) break;
      admit(std::move(next));
    }
  }
  grants_over->store(true);
  // No client is queued behind a server that is going; every connection ends with `stop`, none outlives the server.
  acceptor.close(ec);
  if (stop.is_cancelled()) co_await base::detail::wait_until(slots, [p = slots.get()] { return p->total == 0; });
}

}  // namespace

// The pipe runs on a strand of its own, beside its caller's rather than
// under it: whatever holds up the rest of the process (an update check
// setting up TLS, say) does not hold up its answers.
base::Task<void> run_status_pipe_server(base::WatchReceiver<proto::Status> status,
                                        base::UnboundedSender<proto::CommandKind> commands, fs::path path,
                                        base::CancellationToken stop, PipeLimits limits) {
  auto ex = outermost(co_await asio::this_coro::executor);
  auto serving = base::spawn(ex, serve_status_pipe(std::move(status), std::move(commands), std::move(path),
                                                   std::move(stop), limits));
  (void)co_await serving.join();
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
// The receiver is shared: when the client is cancelled its frame ends at once,
// while this task ends only at its next suspension.
base::Task<void> pipe_client_commands(std::shared_ptr<PipeSocket> socket,
                                      std::shared_ptr<base::Receiver<proto::CommandKind>> commands) {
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
  auto shared_commands = std::make_shared<base::Receiver<proto::CommandKind>>(std::move(commands));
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
    auto writing = pipe_client_commands(socket, shared_commands);
    auto cancelled = cancel.cancelled();
    auto ended = co_await base::select(std::move(reading), std::move(writing), std::move(cancelled));
    boost::system::error_code ignored;
    socket->close(ignored);
    if (ended.index() == 2) break;
    post(std::nullopt);
  }
}

}  // namespace tolvexan::desktop::system
