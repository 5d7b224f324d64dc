// The viewer window: one process, one window, one session.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "viewer/session.hpp"

namespace tolvexan::desktop::ui::viewer {

// Opens the window and runs its event loop until it closes, on a thread of
// its own that has ended when this returns; the session runs on `runtime`,
// which is shut down (500 ms for its tasks) before this returns.
Result<void> run_viewer_window(base::Runtime& runtime, std::string server, std::string token,
                               tolvexan::viewer::ViewerSessionTarget target,
                               tolvexan::viewer::ViewerSessionOptions options);

// The window of a connection that ended before a session could start
// (the computer could not be looked up): it opens on the ended card with
// `reason`, which a session that failed at its start would show too.
// `computer_name`: the title's, when the computer is known.
Result<void> run_ended_viewer_window(base::Runtime& runtime, std::optional<std::string> computer_name,
                                     std::string reason);

// "the window failed: {}".
Error viewer_window_failed_error(const Error& cause);

}  // namespace tolvexan::desktop::ui::viewer
