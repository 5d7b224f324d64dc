#include "desktop/ui/main/single_window.hpp"

#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/platform.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace {

constexpr const char* kSingleLog = "tolvexan::ui::single";

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto read = read_settings_file(path);
  if (!read.ok() || !*read) return std::nullopt;
  return std::move(**read);
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

WindowRequest request_for(StartMode mode) {
  switch (mode) {
    case StartMode::Share: return WindowRequest::Share;
    case StartMode::Remote: return WindowRequest::Remote;
    default: return WindowRequest::Home;
  }
}

std::string_view request_word(WindowRequest r) {
  switch (r) {
    case WindowRequest::Share: return "share";
    case WindowRequest::Remote: return "remote";
    default: return "home";
  }
}

std::string_view request_log_name(WindowRequest r) {
  switch (r) {
    case WindowRequest::Share: return "Share";
    case WindowRequest::Remote: return "Remote";
    default: return "Home";
  }
}

std::optional<std::filesystem::path> window_file_path(std::string_view file_name) {
  auto dir = config_dir();
  if (!dir.ok()) return std::nullopt;
  return dir.value() / std::string(file_name);
}

std::optional<std::uint32_t> parse_window_pid(std::string_view text) {
  std::string_view t = base::utf8::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

bool hand_over_to_open_window(WindowRequest request, HandOverTiming timing) {
  auto pid_path = window_file_path("window.pid");
  if (!pid_path) return false;
  auto text = read_text(*pid_path);
  if (!text || !base::utf8::is_valid(*text)) return false;
  auto pid = parse_window_pid(*text);
  if (!pid || *pid == own_pid()) return false;
  if (!pid_file_names_running_copy(*pid_path, *pid)) return false;
  auto request_path = window_file_path("window-request");
  if (!request_path) return false;
  // (No foreground permission to grant here: the X window manager decides.)
  // Written whole and renamed into place: the open window may look at any
  // moment and must never read a part of the word.
  if (auto written = base::write_file_atomically(*request_path, request_word(request)); !written.ok()) {
    TVX_WARN(kSingleLog, "window request: {}", written.error().to_string());
    return false;
  }
  const auto brought_forward = [&] {
    TVX_INFO(kSingleLog, "window: already open, brought forward pid={} request={}", *pid,
             request_log_name(request));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + timing.wait;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Taking the request back and the window taking it can meet: whoever
      // removes or renames the file first has it.
      std::error_code ec;
      if (std::filesystem::remove(*request_path, ec)) return false;
      return ec ? false : brought_forward();
    }
    if (!file_exists(*request_path)) return brought_forward();
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<PidFileGuard> write_window_pid() {
  std::optional<PidFileGuard> guard;
  auto pid_path = window_file_path("window.pid");
  if (pid_path) {
    // The settings folder, where it is made here first: its user's alone.
    const bool made = make_settings_folder(pid_path->parent_path()).ok();
    if (made && base::write_file_atomically(*pid_path, std::to_string(own_pid())).ok()) guard.emplace(*pid_path);
  }
  if (auto request_path = window_file_path("window-request")) remove_quietly(*request_path);
  return guard;
}

std::optional<WindowRequest> take_window_request() {
  auto path = window_file_path("window-request");
  if (!path) return std::nullopt;
  // The request is claimed by renaming it to a name of this process's own,
  // so that a second start taking it back at the same moment can't both
  // give up and leave it to this window.
  auto claimed = *path;
  claimed += ".taken-" + std::to_string(own_pid());
  std::error_code ec;
  std::filesystem::rename(*path, claimed, ec);
  if (ec) return std::nullopt;
  auto text = read_text(claimed);
  remove_quietly(claimed);
  if (!text) return std::nullopt;
  const std::string_view word = base::text::trim_ascii(*text);
  if (word == "home") return WindowRequest::Home;
  if (word == "remote") return WindowRequest::Remote;
  if (word == "share") return WindowRequest::Share;
  return std::nullopt;
}

void start_window_request_watcher(std::shared_ptr<const std::function<void()>> repaint) {
  auto path = window_file_path("window-request");
  if (!path) return;
  try {
    std::thread watcher([path = *path, repaint = std::move(repaint)] {
      pthread_setname_np(pthread_self(), "window-requests");
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (file_exists(path)) (*repaint)();
      }
    });
    watcher.detach();
  } catch (const std::system_error& e) {
    TVX_WARN(kSingleLog, "window requests: {}", e.what());
  }
}

}  // namespace tolvexan::desktop::ui::main_window
