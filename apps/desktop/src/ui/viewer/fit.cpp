/*
 * Works out where the viewer's picture goes and how large its window is, as pure functions without
 * shared state. Sizes are in points; fit_picture goes through physical pixels so that the edges
 * land on whole ones.
 */
#include "desktop/ui/viewer/fit.hpp"

#include <algorithm>
#include <cmath>

namespace tolvexan::desktop::ui::viewer {
namespace {

// The smaller of two candidates, a NaN one ignored.
float smaller(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

Rect fit_picture(Rect area, std::uint32_t w, std::uint32_t h, float p) {
  if (w == 0 || h == 0) return area;
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  // For 1920 x 1080 in an area of 1000 x 500 points at p = 2, the candidates are 1.042 and 0.926;
  // the smaller gives 1778 x 1000 pixels, or 889 x 500 points.
  float s = smaller(area.width() * p / fw, area.height() * p / fh);
  s = std::min(s, 8.0f);
  const float W = std::round(fw * s), H = std::round(fh * s);
  const float cx = (area.min.x + area.max.x) / 2, cy = (area.min.y + area.max.y) / 2;
  const float x0 = std::round(p * (cx - W / p / 2)) / p;
  const float y0 = std::round(p * (cy - H / p / 2)) / p;
  return {{x0, y0}, {x0 + W / p, y0 + H / p}};
}

Size first_picture_window_size(std::uint32_t w, std::uint32_t h, std::optional<Size> monitor) {
  Size size{static_cast<float>(w), static_cast<float>(h)};
  if (monitor) {
    // A 3840 x 2160 picture on a 1920 x 1080 monitor gets min(0.45, 882 / 2160 = 0.408), so 1568 x
    // 882 before the bar.
    float s = smaller(monitor->width * 0.9f / size.width, (monitor->height * 0.85f - kBarHeight) / size.height);
    s = std::min(s, 1.0f);
    size.width *= s;
    size.height *= s;
  }
  // The minimum comes after the monitor's limit and wins over it.
  size.width = std::max(size.width, 480.0f);
  size.height = std::max(size.height, 270.0f);
  size.height += kBarHeight;
  return size;
}

Size opening_window_size(std::optional<Size> monitor) {
  Size size{1280, 800};
  if (monitor) {
    size.width = std::min(size.width, monitor->width * 0.9f);
    size.height = std::min(size.height, monitor->height * 0.85f);
  }
  return {std::max(size.width, 480.0f), std::max(size.height, 320.0f)};
}

Point fraction_in(Point p, Rect r) {
  auto axis = [](float v, float lo, float hi) {
    const float f = (v - lo) / (hi - lo);
    // An empty axis with v on its edge is 0 / 0 and counts as 0.
    if (std::isnan(f)) return 0.0f;
    return std::clamp(f, 0.0f, 1.0f);
  };
  return {axis(p.x, r.min.x, r.max.x), axis(p.y, r.min.y, r.max.y)};
}

bool inside(Point p, Rect r) {
  return r.min.x <= p.x && p.x <= r.max.x && r.min.y <= p.y && p.y <= r.max.y;
}

}  // namespace tolvexan::desktop::ui::viewer
