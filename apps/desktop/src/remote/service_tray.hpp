// The tray icon of a signed-in user while the service holds remote access
// for the whole computer: `remote run` then shows the service's state, read
// from the status pipe, and sends it the menu's Disconnect, Pause and
// Resume, instead of running remote access a second time.
#pragma once

#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "desktop/remote/remote_session.hpp"
#include "desktop/system/status_pipe.hpp"
#include "desktop/ui/tray_loop.hpp"
#include "proto/status.hpp"

namespace tolvexan::desktop {

// What the agent's pipe task runs beside the pipe client; tests put their
// own in.
struct TrayAgentParts {
  std::function<base::Task<void>(std::string server, SessionActive, base::OneshotSender<base::Unit>)> update_loop;
  system::PipeIdentity pipe;

  // The update watcher of a running remote access, the service's pipe.
  static TrayAgentParts standard();
};

// Runs the pipe client (each Status posted as Service) until `cancel` ends
// it, or until the update watcher says a newer build is installed; then
// posts Stop with none or the updated error.
base::Task<void> tray_agent_pipe_task(std::string server, ui::TrayProxyCell cell,
                                      base::Receiver<proto::CommandKind> commands, base::CancellationToken cancel,
                                      TrayAgentParts parts);

// The console's quit signal, posted to the tray's loop as Quit.
base::Task<void> service_tray_quit_task(ui::TrayProxyCell cell);

// `remote run` in a user session while the service is installed.
Result<void> run_tray_agent_for_service(const std::string& server);

}  // namespace tolvexan::desktop
