// ui/main/: the main window. Its state (window_state) and logic
// (window_app), its view (main_view), its workers and their blocking steps
// (workers, system_steps), opening it once per user (main_window,
// single_window), and the UI shots (ui_shots).
//
// The main window's view: the background, then the current screen below
// the heading, or the banner strip while someone is connected. It reads the
// screen and the context, edits only the screen's text fields, and answers
// the one command the user gave this frame.
#pragma once

#include <optional>

#include "desktop/ui/main/window_state.hpp"

namespace tolvexan::desktop::ui::main_window {

// Draws into the current toolkit window, which covers the whole viewport.
// `start_move` is called when a drag starts on the banner strip.
std::optional<WindowCommand> draw_window_body(Screen& screen, const ViewContext& context, void (*start_move)(void*),
                                              void* move_data);

}  // namespace tolvexan::desktop::ui::main_window
