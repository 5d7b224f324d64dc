// The viewer window's drawing, once per frame: the header bar, the central
// picture or overlay, and the notice. Drawing shows the app, edits the PIN
// field and notes where it put the picture and the window's own controls;
// what the helper asks for comes back to the caller.
#pragma once

#include "desktop/ui/viewer/video_paint.hpp"
#include "desktop/ui/viewer/viewer_app.hpp"

namespace tolvexan::desktop::ui::viewer {

// Steps 2 to 4 of a frame (the input pass comes before, from the window).
// What the helper asked of the window in this frame, for
// ViewerApp::run_command. Without a pipeline the picture is left out (the
// tests that read the window's controls back).
std::optional<WindowCommand> draw_viewer_frame(ViewerApp& app, YuvPipeline* pipeline, Clock::time_point now);

}  // namespace tolvexan::desktop::ui::viewer
