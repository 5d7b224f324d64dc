// One main window per user and settings folder: window.pid names the
// process that shows it, and a second start hands its wish over through the
// file window-request, which the open window takes in its next frame.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/remote/remote_settings.hpp"

namespace tolvexan::desktop::ui::main_window {

// What the window shows first.
enum class StartMode { Home, Share, Remote };

// What a second start asks the open window to show.
enum class WindowRequest { Home, Remote, Share };

WindowRequest request_for(StartMode mode);
std::string_view request_word(WindowRequest r);      // "home"
std::string_view request_log_name(WindowRequest r);  // "Home"

// The file in the settings folder; none when there is no settings folder.
std::optional<std::filesystem::path> window_file_path(std::string_view file_name);

struct HandOverTiming {
  std::chrono::milliseconds wait{3000};
  std::chrono::milliseconds poll{50};
};

// True when an open window took the request (the caller ends without a
// window of its own).
bool hand_over_to_open_window(WindowRequest request, HandOverTiming timing);

// Writes window.pid (nothing on failure: the window runs without it) and
// removes a stale window-request.
std::optional<PidFileGuard> write_window_pid();

// The request that a second start left, removed; none without one or for
// a word that is not a request.
std::optional<WindowRequest> take_window_request();

// Reads a process id as window.pid holds it: decimal digits with one
// optional "+", surrounded by white space; at most 4294967295.
std::optional<std::uint32_t> parse_window_pid(std::string_view text);

// Starts the thread "window-requests": every 300 ms, when window-request
// exists, `repaint` is called so that the window's next frame takes it.
void start_window_request_watcher(std::shared_ptr<const std::function<void()>> repaint);

}  // namespace tolvexan::desktop::ui::main_window
