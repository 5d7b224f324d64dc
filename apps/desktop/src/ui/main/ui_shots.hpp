// UI shots: with TOLVEXAN_UI_SHOTS set to a folder, each screen a window
// shows is saved as "{:02}-{name}.png" there once it has stayed put for
// 0.4 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvexan::desktop::ui::main_window {

struct UiShots {
  std::filesystem::path folder;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string last_screen;
  bool in_flight = false;
  std::uint32_t count = 0;
  std::optional<std::filesystem::path> requested;  // the shot to take after this frame's drawing
};

// The record when TOLVEXAN_UI_SHOTS names a folder (created here); its
// numbers go on from the last shot in the folder, so that a window opened
// again (after an update, or with another renderer) overwrites none.
std::optional<UiShots> ui_shots_from_env();

// The largest N of the "{N}-{name}.png" files in `folder`; 0 for none.
std::uint32_t last_shot_number(const std::filesystem::path& folder);

// One step a frame. `repaint_after` asks for a frame later. True while a
// shot is in flight or was just requested (`shots.requested` then holds
// its path).
bool take_ui_shot_step(UiShots& shots, std::string_view screen_name, std::chrono::steady_clock::time_point now,
                       const std::function<void(std::chrono::steady_clock::duration)>& repaint_after);

// Reads the frame just drawn (before the buffers are swapped) and writes it
// as a PNG; clears the in-flight flag in every case.
void save_ui_shot(UiShots& shots, int framebuffer_width, int framebuffer_height);

}  // namespace tolvexan::desktop::ui::main_window
