/*
 * Saves a picture of a window screen once it has held still, working one frame at a time.
 * take_ui_shot_step decides before drawing and leaves a path in `requested`; save_ui_shot then
 * reads the drawn pixels and clears `in_flight`, without which no further shot would start. Both
 * work on one UiShots record, whose count goes on from the files already in the folder.
 */
#include "desktop/ui/main/ui_shots.hpp"

#include <GL/gl.h>
#include <fmt/format.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace {
constexpr const char* kShotsLog = "tolvexan::ui::shots";
constexpr auto kSettle = std::chrono::milliseconds(400);
constexpr auto kInFlightRepaint = std::chrono::milliseconds(50);
}  // namespace

std::optional<UiShots> ui_shots_from_env() {
  const char* value = std::getenv("TOLVEXAN_UI_SHOTS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  UiShots shots;
  shots.folder = value;
  // A folder that cannot be made is only logged; the record is returned all the same.
  if (auto made = base::make_folders(shots.folder, base::FileAccess::usual); !made.ok()) {
    TVX_WARN(kShotsLog, "ui shots: {}: {}", shots.folder.string(), made.error().to_string());
  }
  shots.count = last_shot_number(shots.folder);
  return shots;
}

std::uint32_t last_shot_number(const std::filesystem::path& folder) {
  std::uint32_t last = 0;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // largest number found so far stands.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    std::uint64_t number = 0;
    std::size_t digits = 0;
    // Nine digits at most keep the number within 32 bits. "07-home.png" gives 7;
    // "1234567890-a.png" stops before its tenth digit, finds no "-" there and is skipped.
    while (digits < name.size() && digits < 9 && name[digits] >= '0' && name[digits] <= '9') {
      number = number * 10 + static_cast<std::uint64_t>(name[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits >= name.size() || name[digits] != '-') continue;
    last = std::max(last, static_cast<std::uint32_t>(number));
  }
  return last;
}

bool take_ui_shot_step(UiShots& shots, std::string_view screen_name, std::chrono::steady_clock::time_point now,
                       const std::function<void(std::chrono::steady_clock::duration)>& repaint_after) {
  // last_screen stays untouched here, so a change of screen during a shot is noticed on the first
  // step after it.
  if (shots.in_flight) {
    repaint_after(kInFlightRepaint);
    return true;
  }
  // A change restarts the wait: screens arriving at 0 and 300 ms leave one deadline, at 700 ms,
  // and the first is not saved. Once a shot is taken the deadline is empty, so an unchanged screen
  // is not saved again.
  if (screen_name != shots.last_screen) {
    shots.last_screen = std::string(screen_name);
    shots.deadline = now + kSettle;
  } else if (!shots.deadline) {
    return false;
  }
  if (now < *shots.deadline) {
    repaint_after(*shots.deadline - now);
    return false;
  }
  shots.deadline.reset();
  ++shots.count;
  shots.requested = shots.folder / fmt::format("{:02}-{}.png", shots.count, screen_name);
  shots.in_flight = true;
  return true;
}

void save_ui_shot(UiShots& shots, int width, int height) {
  shots.in_flight = false;
  auto path = std::move(shots.requested);
  shots.requested.reset();
  if (!path || width <= 0 || height <= 0) return;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // Rows without padding match the stride of width * 4 given to the PNG writer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run bottom up; a PNG's top down.
  stbi_flip_vertically_on_write(1);
  std::string png;
  auto append = [](void* to, void* data, int size) {
    static_cast<std::string*>(to)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (stbi_write_png_to_func(append, &png, width, height, 4, pixels.data(), width * 4) == 0) {
    TVX_WARN(kShotsLog, "ui shots: could not write {}", path->string());
    return;
  }
  // Written beside and renamed, so that whoever watches the folder never
  // reads half a picture; readable by all and written by its owner alone,
  // whatever the umask.
  if (auto written = base::write_file_atomically(*path, png); !written.ok()) {
    TVX_WARN(kShotsLog, "ui shots: {}: {}", path->string(), written.error().to_string());
    return;
  }
  TVX_INFO(kShotsLog, "ui shot {}", path->string());
}

}  // namespace tolvexan::desktop::ui::main_window
