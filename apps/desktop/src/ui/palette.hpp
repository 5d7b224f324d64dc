// The colours of the windows as data, and the arithmetic of their gradients.
// Colours are 8-bit RGBA with premultiplied alpha; they become the toolkit's
// straight-alpha values only where they are drawn (to_draw_colour).
#pragma once

#include <cstdint>
#include <span>

namespace tolvexan::desktop::ui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An opaque colour from 0xRRGGBB.
constexpr Rgba rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
          255};
}
// 0xRRGGBB at an alpha out of 255, each channel multiplied by alpha / 255.
Rgba with_alpha(std::uint32_t hex, std::uint8_t alpha);
// Every channel times `factor`, rounded to nearest and clamped to 0..255.
Rgba scaled(Rgba colour, float factor);

struct Point {
  float x = 0, y = 0;
};
struct Rect {
  Point min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

struct GradientStop {
  float position = 0;  // 0..1
  Rgba colour;
};

// The colour of an ordered list of stops at t: per channel between the two
// stops that enclose t (+0.5, clamped, truncated); the last stop's colour
// beyond it; transparent without stops.
Rgba interpolate_stops(std::span<const GradientStop> stops, float t);
// A vertical gradient over `rect`: t = (y - top) / max(height, 1), clamped.
Rgba gradient_colour_at(std::span<const GradientStop> stops, Rect rect, Point point);
// GLOW_STOPS along the diagonal: t = 0.35 u + 0.65 v, clamped.
Rgba glow_colour_at(Rect rect, Point point);
// The halo under a status dot: red, green and blue times 0.22 (+0.5,
// truncated) at alpha 56.
Rgba status_dot_halo(Rgba colour);

// The toolkit's packed straight-alpha colour (A in the top byte, R in the
// low one) of a premultiplied colour.
std::uint32_t to_draw_colour(Rgba colour);

namespace palette {
inline constexpr Rgba kTitle = rgb(0xE9F7FB);
inline constexpr Rgba kText = rgb(0xD0DDE2);
inline constexpr Rgba kBody = rgb(0x7C8C99);
inline constexpr Rgba kHint = rgb(0x616F7C);
inline constexpr Rgba kMuted = rgb(0x5B6875);
inline constexpr Rgba kAccent = rgb(0x15F2FD);
inline constexpr Rgba kError = rgb(0xFF8A80);
inline constexpr Rgba kWarning = rgb(0xFFC857);
inline constexpr Rgba kWindow = rgb(0x111922);
inline constexpr Rgba kField = rgb(0x0D141A);
inline constexpr Rgba kAccentLabel = rgb(0x04121A);
inline constexpr Rgba kDangerLabel = rgb(0x1A0605);
inline constexpr Rgba kBlack = rgb(0x000000);
}  // namespace palette

inline constexpr GradientStop BACKGROUND_STOPS[] = {{0.0f, rgb(0x16202A)}, {0.56f, rgb(0x111922)}, {1.0f, rgb(0x0D141B)}};
inline constexpr GradientStop CARD_STOPS[] = {{0.0f, rgb(0x15242D)}, {1.0f, rgb(0x0B1218)}};
inline constexpr GradientStop ACCENT_STOPS[] = {{0.0f, rgb(0x4CF7FF)}, {0.62f, rgb(0x15F2FD)}, {1.0f, rgb(0x0FD7E4)}};
inline constexpr GradientStop ACCENT_HOVER_STOPS[] = {
    {0.0f, rgb(0x8AFBFF)}, {0.62f, rgb(0x4CF7FF)}, {1.0f, rgb(0x15F2FD)}};
inline constexpr GradientStop DANGER_STOPS[] = {{0.0f, rgb(0xFFB1AA)}, {0.7f, rgb(0xFF8A80)}, {1.0f, rgb(0xF0675B)}};
inline constexpr GradientStop DANGER_HOVER_STOPS[] = {
    {0.0f, rgb(0xFFC6C0)}, {0.7f, rgb(0xFFB1AA)}, {1.0f, rgb(0xFF8A80)}};
inline constexpr GradientStop GLOW_STOPS[] = {{0.0f, {12, 133, 139, 140}},
                                              {0.24f, {2, 28, 30, 30}},
                                              {0.58f, {13, 13, 13, 13}},
                                              {1.0f, {4, 43, 45, 45}}};

}  // namespace tolvexan::desktop::ui
