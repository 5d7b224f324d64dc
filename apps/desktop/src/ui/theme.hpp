// The look that every window of the program shares: the four fonts and
// their families, the text styles and spacing, the toolkit's colours, and
// the window background.
#pragma once

#include <imgui.h>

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
// windows draw), the families and the style. Once per window, before its
// first frame; the toolkit context must be current.
void install_fonts(ImGuiIO& io);

// The text styles, spacing and colours on one toolkit style, starting from
// the toolkit's dark look.
void apply_theme_style(ImGuiStyle& style);

// The font of `family` at `size` points, with `letter_spacing` points
// between glyphs: the one installed that is nearest. Never null once
// install_fonts ran.
ImFont* font(Family family, float size, float letter_spacing = 0.0f);

// The window background over `rect`: the vertical gradient through
// BACKGROUND_STOPS with the soft glow above the top edge.
void paint_background_gradient(ImDrawList* painter, Rect rect);

inline ImU32 draw_colour(Rgba c) { return to_draw_colour(c); }
inline ImVec4 draw_colour_vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(to_draw_colour(c)); }
inline ImVec2 to_im(Point p) { return {p.x, p.y}; }
inline Point from_im(ImVec2 p) { return {p.x, p.y}; }

}  // namespace tolvexan::desktop::ui
