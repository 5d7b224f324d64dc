// `remote run` in a user session with its notification-area icon (or, when
// no icon can be made, the banner window).
#pragma once

#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "desktop/cli/cli.hpp"
#include "desktop/remote/remote_session.hpp"
#include "desktop/ui/tray_loop.hpp"

namespace tolvexan::desktop {

// The console's quit signal, posted to the tray's loop as Quit.
base::Task<void> remote_run_quit_task(ui::TrayProxyCell cell);

// The session loop that reports every host event to the tray and posts its
// outcome as Stop when it ends.
base::Task<void> remote_session_loop_tray(host::RemoteHostSettings settings, std::string owner,
                                          ui::TrayProxyCell cell, base::CancellationToken token,
                                          std::shared_ptr<host::DisconnectReceiver> disconnect,
                                          SessionLoopParts parts);

// `remote run` without --system and without the service: the console (no
// banner wanted), the tray icon, or the banner window.
Result<void> run_remote_with_tray(const ShareArgs& share, bool banner_wanted);

}  // namespace tolvexan::desktop
