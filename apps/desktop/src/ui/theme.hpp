// The look that every window of the program shares: the four fonts and
// their families, the text styles and spacing, the toolkit's colours, and
// the window background.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "desktop/ui/palette.hpp"

namespace tolvexan::desktop::ui {

enum class Family { proportional, monospace, medium, display };

// Text styles (size in points).
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kMonospaceSize = 13.0f;
inline constexpr float kButtonSize = 14.0f;
inline constexpr float kHeadingSize = 22.0f;

// Installs the fonts (built into the context's atlas at every size the
// windows draw, `pixels_per_point` pixels to a point), the families and the
// style. Once per window, before its first frame; the toolkit context must
// be current. Sizes stay in points whatever the density.
void install_fonts(ImGuiIO& io, float pixels_per_point = 1.0f);

// Before a frame: builds the atlas again when the window's density changed
// or a text drawn since the last build has characters that it lacks. True
// when it did: the renderer's font texture must then be made again.
bool refresh_fonts(ImGuiIO& io, float pixels_per_point);

// A text drawn since the last build lacks glyphs that a font has: the frame
// should be drawn again (after refresh_fonts) rather than shown.
bool fonts_pending();

// Notes the characters of a text drawn in `font` that the atlas lacks
// (every text that the toolkit draws passes here).
void note_drawn_text(const ImFont* font, const char* begin, const char* end);

// What the last build of the atlas made, for the log and the benchmarks.
struct FontAtlasFigures {
  std::chrono::microseconds build_time{0};
  int width = 0, height = 0;  // the texture, in pixels (4 bytes each once uploaded)
  int glyphs = 0;             // over all the sizes
  int characters = 0;         // beyond the first set
};
FontAtlasFigures font_atlas_figures();

// The text styles, spacing and colours on one toolkit style, starting from
// the toolkit's dark look.
void apply_theme_style(ImGuiStyle& style);

// The font of `family` at `size` points, with `letter_spacing` points
// between glyphs: the one installed that is nearest. Never null once
// install_fonts ran.
ImFont* font(Family family, float size, float letter_spacing = 0.0f);

// The font files that the windows take the characters of `family` from, in
// the order they are asked (its own font first, then the fallbacks that
// exist on this system), for text drawn outside the toolkit: the tray's menu.
struct FontFace {
  std::span<const std::uint8_t> file;
  int face = 0;  // in a collection
};
std::vector<FontFace> font_faces(Family family);

// The window background over `rect`: the vertical gradient through
// BACKGROUND_STOPS with the soft glow above the top edge.
void paint_background_gradient(ImDrawList* painter, Rect rect);

inline ImU32 draw_colour(Rgba c) { return to_draw_colour(c); }
inline ImVec4 draw_colour_vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(to_draw_colour(c)); }
inline ImVec2 to_im(Point p) { return {p.x, p.y}; }
inline Point from_im(ImVec2 p) { return {p.x, p.y}; }

}  // namespace tolvexan::desktop::ui
