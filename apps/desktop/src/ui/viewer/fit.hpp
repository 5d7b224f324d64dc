// ui/viewer/: the viewer window. The window and its session (window), its
// state and logic (viewer_app), its drawing (viewer_ui), the picture's
// place and paint (fit, video_paint), and the helper's keys (keys, with
// the raw keyboard of X11 in x11_keys).
//
// Where the picture goes: the uniform fit in the central area, the first
// picture's window size, and positions as fractions of the picture.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/ui/palette.hpp"

namespace tolvexan::desktop::ui::viewer {

struct Size {
  float width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The picture of w x h pixels in `area` (points) at `pixels_per_point`:
// the aspect kept, at most 8 times enlarged, centred, on whole pixels.
Rect fit_picture(Rect area, std::uint32_t w, std::uint32_t h, float pixels_per_point);

// The inner window size for the first picture: at most 1:1, within 0.9 of
// the monitor's width and 0.85 of its height less the bar, at least
// 480 x 270, plus the 36-point bar.
Size first_picture_window_size(std::uint32_t w, std::uint32_t h, std::optional<Size> monitor);

// The inner size the window opens at: 1280 x 800 points, within the same
// share of the monitor as the first picture's size, at least 480 x 320.
Size opening_window_size(std::optional<Size> monitor);

// Each axis of p in r as a fraction, clamped to 0..1.
Point fraction_in(Point p, Rect r);
// r.min <= p <= r.max on both axes; not for a NaN coordinate.
bool inside(Point p, Rect r);

inline constexpr float kBarHeight = 36.0f;

}  // namespace tolvexan::desktop::ui::viewer
