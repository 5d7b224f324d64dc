// The status pipe between the service's copy of remote access and the
// signed-in users' programs: a Unix socket in a root-owned folder. Every
// client gets the current `Status` line at once and after each change, and
// may send `Command` lines. One compact JSON object per line, "\n" ended,
// at most proto::kMaxLineBytes a line.
//
// Client API (for the tray agent, the main window and `remote status`):
//   query_service_status()     one Status, waiting at most 500 ms
//   send_pipe_command(kind)    one Command, nothing read
//   run_pipe_client(...)       the reconnecting client of the tray agent
// Every client checks that the server runs as root (SO_PEERCRED) before it
// believes a line. Only root and the users with a login session may
// connect: the socket's access list names them (the system turns anyone
// else away at connect, at no cost to the server), and the server checks
// each connection's uid again.
//
// No user can crowd out another: a uid's clients share a budget of bytes
// read and of commands passed on (a flood waits in its own socket), a
// command that repeats the one before it in the same read is passed on
// once, the pipe asks for one update check a minute at most, and repeated
// log lines of one uid are summed up once per 10 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "proto/status.hpp"

namespace tolvexan::desktop::system {

// "tolvexan-remote" in the pipe folder ("pipe" under the system root).
std::filesystem::path status_pipe_path();

struct PipeIdentity {
  std::filesystem::path path = status_pipe_path();
  // The uid the server must run as for a client to trust it.
  unsigned server_uid = 0;
};

// What the server allows, so that no local user can starve it: connections
// of one uid and in all (one more is closed at once, unanswered), and how
// long a client may send nothing before it is dropped. The tray's client
// sends an empty line every kPipeKeepAlive to stay.
struct PipeLimits {
  std::size_t per_peer = 8;
  std::size_t total = 64;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
};
inline constexpr std::chrono::seconds kPipeKeepAlive{30};

// Raises the soft limit of open descriptors to the hard one; the error
// when it can't.
Result<void> raise_descriptor_limit();

// The server: ends when the pipe cannot be set up (another server holds
// it, say), or when `stop` is cancelled, which also closes every connection
// (as the end of its process would); it returns once they are all gone.
base::Task<void> run_status_pipe_server(base::WatchReceiver<proto::Status> status,
                                        base::UnboundedSender<proto::CommandKind> commands,
                                        std::filesystem::path path, base::CancellationToken stop,
                                        PipeLimits limits = {});

// Whether a peer of this uid may use the pipe: root, the server's own uid,
// or a user with a login session (/run/user/<uid>, or sessions/users/<uid>
// under the system root). The socket's access list follows these folders,
// looked at again each second.
bool pipe_peer_allowed(unsigned uid);

// None with no server, a server of the wrong uid, a silent one (500 ms) or a
// line that is no Status.
std::optional<proto::Status> query_service_status(const PipeIdentity& pipe = {});
// Failures are only logged.
void send_pipe_command(proto::CommandKind kind, const PipeIdentity& pipe = {});

// The tray agent's client: posts each Status (none when the connection
// ends), prints the online line once per `announced`, writes the commands,
// and retries 2 s after a failed connection; returns when `cancel` is.
base::Task<void> run_pipe_client(std::function<void(std::optional<proto::Status>)> post,
                                 std::shared_ptr<std::atomic<bool>> announced,
                                 base::Receiver<proto::CommandKind> commands, base::CancellationToken cancel,
                                 PipeIdentity pipe);

}  // namespace tolvexan::desktop::system
