// Remote access as the service's child (`remote run --system`): the status
// published on the status pipe, and pause, resume, disconnect and update
// checks asked for over it.
#pragma once

#include <functional>
#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "desktop/cli/cli.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/remote/remote_session.hpp"
#include "host/host_events.hpp"
#include "proto/settings.hpp"
#include "proto/status.hpp"

namespace tolvexan::desktop::system {

// Stores `next` in `current`; whether it differed (a helper counts only
// between two Connected states).
bool pipe_state_replace(proto::State& current, const proto::State& next);
// What a host event does to the status; whether it changed.
bool pipe_state_apply_event(proto::Status& status, const host::HostEvent& event);

bool publish_pipe_state_from_event(base::WatchSender<proto::Status>& status, const host::HostEvent& event);
bool publish_pipe_state_paused(base::WatchSender<proto::Status>& status);
bool publish_pipe_state_starting(base::WatchSender<proto::Status>& status);

// What the runner runs beside itself; tests put their own in.
struct SystemRunnerParts {
  // Ends soon after its stop token is cancelled, which the runner does as it
  // ends; the runner waits for it.
  std::function<base::Task<void>(base::WatchReceiver<proto::Status>, base::UnboundedSender<proto::CommandKind>,
                                 base::CancellationToken)>
      pipe_server;
  // The session loop's parts for each new session (stop token, disconnect
  // and event hook are filled in by the runner).
  std::function<SessionLoopParts()> session_parts;
  std::function<void(std::string_view line)> print;
  std::function<bool()> paused_marker_valid;
  std::function<Result<void>(bool)> set_paused_marker;

  static SystemRunnerParts standard();
};

// Runs until the command channel closes while paused, or the session loop
// ends otherwise than by a pause: success, updated_error(), the host's
// removed error, or another error of the loop.
base::Task<Result<void>> run_pausable_remote(proto::remote::Saved saved, ShareOptions options,
                                             SystemRunnerParts parts);

// `remote run --system`: system mode, the parent watch, the computer's
// remote.json, remote.pid, and what the end means (exit code 75 after an
// update, remote access off after a removal).
Result<void> run_remote_as_system(const ShareArgs& share);

}  // namespace tolvexan::desktop::system
