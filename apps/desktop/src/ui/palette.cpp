/*
 * Arithmetic on premultiplied colours: building and scaling them, sampling gradients and packing
 * the result for drawing. The gradient functions turn a point into a clamped t and leave the
 * blending to interpolate_stops. Nothing here keeps state, so calls may come in any order.
 */
#include "desktop/ui/palette.hpp"

#include <algorithm>
#include <cmath>

namespace tolvexan::desktop::ui {
namespace {

// Clamped before the cast, because converting an out-of-range float to an integer is undefined.
// The fraction is dropped, so callers round first.
std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// std::clamp would pass NaN through.
float clamp01(float t) { return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f); }

}  // namespace

Rgba with_alpha(std::uint32_t hex, std::uint8_t alpha) {
  const Rgba c = rgb(hex);
  // Adding 127 rounds to nearest: 200 at alpha 127 gives 25527 / 255 = 100, where plain truncation
  // gives 99.
  auto mul = [alpha](std::uint8_t v) { return static_cast<std::uint8_t>((v * alpha + 127) / 255); };
  return {mul(c.r), mul(c.g), mul(c.b), alpha};
}

Rgba scaled(Rgba c, float factor) {
  auto mul = [factor](std::uint8_t v) { return channel(std::round(static_cast<float>(v) * factor)); };
  return {mul(c.r), mul(c.g), mul(c.b), mul(c.a)};
}

Rgba interpolate_stops(std::span<const GradientStop> stops, float t) {
  if (stops.empty()) return {};
  if (stops.size() == 1) return stops[0].colour;
  // Starts at 1 so that stops[i - 1] exists.
  std::size_t i = 1;
  while (i < stops.size() && stops[i].position < t) ++i;
  if (i == stops.size()) return stops.back().colour;
  const GradientStop& lo = stops[i - 1];
  const GradientStop& hi = stops[i];
  const float span = hi.position - lo.position;
  const float f = span == 0.0f ? 0.0f : (t - lo.position) / span;
  auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return channel((1.0f - f) * static_cast<float>(a) + f * static_cast<float>(b) + 0.5f);
  };
  return {mix(lo.colour.r, hi.colour.r), mix(lo.colour.g, hi.colour.g), mix(lo.colour.b, hi.colour.b),
          mix(lo.colour.a, hi.colour.a)};
}

Rgba gradient_colour_at(std::span<const GradientStop> stops, Rect rect, Point point) {
  // A rectangle under one unit high divides by 1, never by zero.
  const float t = (point.y - rect.min.y) / std::max(rect.height(), 1.0f);
  return interpolate_stops(stops, clamp01(t));
}

Rgba glow_colour_at(Rect rect, Point point) {
  const float u = (point.x - rect.min.x) / std::max(rect.width(), 1.0f);
  const float v = (point.y - rect.min.y) / std::max(rect.height(), 1.0f);
  return interpolate_stops(GLOW_STOPS, clamp01(0.35f * u + 0.65f * v));
}

Rgba status_dot_halo(Rgba c) {
  // 255 becomes 56, the halo's alpha, so no channel exceeds it.
  auto mul = [](std::uint8_t v) { return static_cast<std::uint8_t>(static_cast<float>(v) * 0.22f + 0.5f); };
  return {mul(c.r), mul(c.g), mul(c.b), 56};
}

std::uint32_t to_draw_colour(Rgba c) {
  if (c.a == 0) return 0;
  auto straight = [a = c.a](std::uint8_t v) {
    // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 gives 128. The cap keeps
    // a channel larger than its alpha from spilling into the neighbouring byte.
    return static_cast<std::uint32_t>(std::min(255, (v * 255 + a / 2) / a));
  };
  return (std::uint32_t{c.a} << 24) | (straight(c.b) << 16) | (straight(c.g) << 8) | straight(c.r);
}

}  // namespace tolvexan::desktop::ui
