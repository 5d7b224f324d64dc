// Opening the main window: the hand-over to a window already open, then
// window.pid, the runtime of the window's workers and the window's event
// loop on this thread, with a second renderer in a new process when the
// first cannot even bring the window up.
#pragma once

#include "base/error.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/ui/main/single_window.hpp"

namespace tolvexan::desktop::ui::main_window {

// The value of TOLVEXAN_WINDOW_RENDERER that picks the second renderer.
inline constexpr std::string_view kSecondRenderer = "gl21";

// Runs the main window until it closes, on a thread of its own that has
// ended when this returns.
Result<void> run_main_window(ShareOptions options, StartMode mode);

}  // namespace tolvexan::desktop::ui::main_window
