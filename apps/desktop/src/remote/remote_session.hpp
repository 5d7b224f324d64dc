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
#include "desktop/cli/cli.hpp"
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
  // Started at once with a clone of the stop token; none when whoever runs
  // the loop answers Ctrl+C itself.
  std::function<base::Task<void>(base::CancellationToken)> quit;
  std::function<void(std::string_view line)> print;
  // Called with each host event after the loop has handled it.
  std::function<void(const host::HostEvent&)> on_event;
  // The run's own token and disconnect signal, when the caller holds them
  // (a tray or banner that stops the run or ends a connection).
  std::optional<base::CancellationToken> stop;
  std::shared_ptr<host::DisconnectReceiver> disconnect;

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

// What a run of remote access in this session works with, from remote.json
// and the command line (--name has no effect: the account's name is shown).
struct RemoteRun {
  host::RemoteHostSettings settings;
  std::string owner;
};
// None (after printing why) when remote access is off.
Result<std::optional<RemoteRun>> prepare_remote_run(const ShareArgs& share);
// What the end of a run means: off after a removal, the error otherwise.
Result<void> finish_remote_run(Result<void> result, const std::string& owner);

// `remote run` in a console: remote.json, remote.pid, the loop on a runtime
// of its own, and what its end means (off after a removal).
Result<void> run_remote_in_console(const ShareArgs& share);

}  // namespace tolvexan::desktop
