// The viewer window's drawing, once per frame: the header bar, the central
// picture or overlay, and the notice.
#pragma once

#include "desktop/ui/viewer/video_paint.hpp"
#include "desktop/ui/viewer/viewer_app.hpp"

namespace tolvexan::desktop::ui::viewer {

// Steps 2 to 4 of a frame (the input pass comes before, from the window).
// True when a repaint is wanted soon (an animation or a notice).
bool draw_viewer_frame(ViewerApp& app, YuvPipeline& pipeline, const WindowOps& ops, Clock::time_point now);

}  // namespace tolvexan::desktop::ui::viewer
