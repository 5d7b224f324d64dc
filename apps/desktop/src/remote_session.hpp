// The remote-access session loop: keeps this computer reachable while it
// runs, prints a line for each change the host reports, keeps the stored
// name in step with the server's, and stops on Ctrl+C.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "desktop/cli.hpp"
#include "host/remote.hpp"

namespace tolvexan::desktop {

inline constexpr std::string_view kUpdatedKind = "updated";
// The run ended because a newer build was installed.
Error updated_error();
bool is_updated(const Error& e);

using SessionActive = std::shared_ptr<std::atomic<bool>>;

// What the loop runs beside itself; tests put their own in.
struct SessionLoopParts {
  std::function<base::Task<Result<void>>(host::RemoteHostSettings, host::HostEventSender, base::CancellationToken,
                                         std::shared_ptr<host::DisconnectReceiver>)>
      host_loop;
  std::function<base::Task<void>(std::string server, SessionActive, base::OneshotSender<base::Unit>)> update_loop;
  // Started at once with a clone of the stop token.
  std::function<base::Task<void>(base::CancellationToken)> quit;
  std::function<void(std::string_view line)> print;
  // The system-mode runner's additions: its own stop token and disconnect
  // signal (else the loop makes its own), and a look at every host event
  // after the loop has handled it. Without `quit` no Ctrl+C task runs.
  std::optional<base::CancellationToken> stop;
  std::shared_ptr<host::DisconnectReceiver> disconnect;
  std::function<void(const host::HostEvent&)> on_event;

  // The host's remote-access loop, the update watcher, Ctrl+C, standard output.
  static SessionLoopParts standard();
};

// Runs until the host loop ends: success, updated_error(), the host's
// removed error, or another error of the host loop.
base::Task<Result<void>> remote_session_loop(host::RemoteHostSettings settings, std::string owner,
                                             SessionLoopParts parts);

// Waits for Ctrl+C (subscribed in `quit`), prints "Stopping…" and cancels.
base::Task<void> stop_remote_on_signal(base::CancellationToken stop, base::WatchReceiver<std::uint64_t> quit,
                                       std::function<void(std::string_view)> print);

// The update watcher of a running remote access; a copy that does not update
// itself (a development build, not installed) ends at once without a notice.
base::Task<void> remote_update_loop(std::string server, SessionActive session_active,
                                    base::OneshotSender<base::Unit> notice);

// `remote run` in a console: remote.json, remote.pid, the loop on a runtime
// of its own, and what its end means (off after a removal).
Result<void> run_remote_in_console(const ShareArgs& share);

}  // namespace tolvexan::desktop
