/*
 * Sets up one toolkit style and paints the window background straight into a draw list. The style
 * starts from the toolkit's defaults and dark look, then takes the program's spacing, roundings
 * and palette. The background is two meshes written vertex by vertex: a vertical gradient, and
 * over it a glow clipped to the same rectangle. For each mesh, space is reserved first, then
 * exactly that many vertices and indices are written.
 */
#include "desktop/ui/theme.hpp"

#include <cmath>
#include <numbers>

namespace tolvexan::desktop::ui {

void apply_theme_style(ImGuiStyle& style) {
  // Starting from a fresh ImGuiStyle means that a second call on the same style gives the same
  // result, with nothing left from earlier changes. A colour not set below keeps its value from
  // the dark look.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = {8, 8};
  style.FramePadding = {14, 6};
  style.WindowPadding = {8, 8};
  style.FrameRounding = 10;
  style.GrabRounding = 10;
  style.WindowRounding = 14;
  style.ChildRounding = 10;
  style.PopupRounding = 10;
  style.ScrollbarRounding = 10;
  style.TabRounding = 10;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;

  auto set = [&style](ImGuiCol id, Rgba c) { style.Colors[id] = draw_colour_vec(c); };
  // Frames, buttons and headers take the same hovered and active tints, so a change to one of
  // these constants shows on all three.
  const Rgba outline{23, 23, 23, 23};
  const Rgba inactive{8, 8, 8, 8};
  const Rgba hovered{1, 16, 17, 17};
  const Rgba active{3, 31, 33, 33};
  set(ImGuiCol_Text, palette::kText);
  set(ImGuiCol_TextDisabled, palette::kBody);
  set(ImGuiCol_WindowBg, palette::kWindow);
  set(ImGuiCol_ChildBg, {0, 0, 0, 0});
  set(ImGuiCol_PopupBg, palette::kWindow);
  set(ImGuiCol_Border, outline);
  set(ImGuiCol_BorderShadow, {0, 0, 0, 0});
  set(ImGuiCol_FrameBg, palette::kField);
  set(ImGuiCol_FrameBgHovered, hovered);
  set(ImGuiCol_FrameBgActive, active);
  set(ImGuiCol_TitleBg, palette::kField);
  set(ImGuiCol_TitleBgActive, palette::kField);
  set(ImGuiCol_MenuBarBg, palette::kWindow);
  set(ImGuiCol_ScrollbarBg, inactive);
  set(ImGuiCol_CheckMark, palette::kAccent);
  set(ImGuiCol_SliderGrab, palette::kAccent);
  set(ImGuiCol_Button, inactive);
  set(ImGuiCol_ButtonHovered, hovered);
  set(ImGuiCol_ButtonActive, active);
  set(ImGuiCol_Header, {6, 67, 70, 71});
  set(ImGuiCol_HeaderHovered, hovered);
  set(ImGuiCol_HeaderActive, active);
  set(ImGuiCol_Separator, outline);
  set(ImGuiCol_TextSelectedBg, {6, 67, 70, 71});
  set(ImGuiCol_NavHighlight, {12, 133, 139, 140});
  set(ImGuiCol_TableRowBgAlt, inactive);
  set(ImGuiCol_ModalWindowDimBg, {0, 0, 0, 140});
}

void paint_background_gradient(ImDrawList* painter, Rect rect) {
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  // The vertical gradient: two vertices per stop, two triangles between stops.
  {
    constexpr int n = static_cast<int>(std::size(BACKGROUND_STOPS));
    // The counts must match the writes below: two vertices a stop and six indices a gap, so five
    // stops would need 10 vertices and 24 indices.
    painter->PrimReserve((n - 1) * 6, n * 2);
    // Read after PrimReserve, which may start a new vertex offset and set the current index back
    // when indices are 16 bits wide.
    const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
    for (const GradientStop& stop : BACKGROUND_STOPS) {
      const float y = rect.min.y + stop.position * rect.height();
      const ImU32 c = draw_colour(stop.colour);
      painter->PrimWriteVtx({rect.min.x, y}, uv, c);
      painter->PrimWriteVtx({rect.max.x, y}, uv, c);
    }
    for (int i = 1; i < n; ++i) {
      // For i = 1, k is base + 2: the triangles are base, base+1, base+2 and base+1, base+2,
      // base+3, which share the diagonal.
      const auto k = static_cast<ImDrawIdx>(base + 2 * i);
      painter->PrimWriteIdx(k - 2);
      painter->PrimWriteIdx(k - 1);
      painter->PrimWriteIdx(k);
      painter->PrimWriteIdx(k - 1);
      painter->PrimWriteIdx(k);
      painter->PrimWriteIdx(k + 1);
    }
  }
  // The glow: a centre above the top edge, an inner and an outer ring.
  {
    constexpr int ring = 64;
    // The clip comes before the reserve, because PrimReserve counts its indices into the current
    // draw command, and the clip change may begin another.
    painter->PushClipRect(to_im(rect.min), to_im(rect.max), true);
    painter->PrimReserve(ring * 9, 1 + 2 * ring);
    const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
    const float cx = (rect.min.x + rect.max.x) / 2;
    // The centre lies 12% of the height above the top. The outer ring's radius is 62% of the
    // height, so the glow ends halfway down the window.
    const float cy = rect.min.y - 0.12f * rect.height();
    painter->PrimWriteVtx({cx, cy}, uv, draw_colour({2, 27, 28, 28}));
    for (int k = 0; k < ring; ++k) {
      const float angle = static_cast<float>(k) / ring * 2.0f * std::numbers::pi_v<float>;
      painter->PrimWriteVtx({cx + std::cos(angle) * 0.31f * rect.width(), cy + std::sin(angle) * 0.31f * rect.height()},
                            uv, draw_colour({1, 11, 12, 12}));
    }
    for (int k = 0; k < ring; ++k) {
      const float angle = static_cast<float>(k) / ring * 2.0f * std::numbers::pi_v<float>;
      // Colour 0 is fully transparent, so interpolation fades the glow out between the rings.
      painter->PrimWriteVtx({cx + std::cos(angle) * 0.62f * rect.width(), cy + std::sin(angle) * 0.62f * rect.height()},
                            uv, 0);
    }
    for (int k = 0; k < ring; ++k) {
      // The remainder closes the ring: after segment 63 comes vertex 0 again. Each segment has one
      // triangle to the centre and two between the rings, hence the nine indices reserved for it.
      const int k1 = (k + 1) % ring;
      const auto inner = [&](int i) { return static_cast<ImDrawIdx>(base + 1 + i); };
      const auto outer = [&](int i) { return static_cast<ImDrawIdx>(base + 1 + ring + i); };
      for (ImDrawIdx idx : {base, inner(k), inner(k1), inner(k), inner(k1), outer(k), inner(k1), outer(k), outer(k1)}) {
        painter->PrimWriteIdx(idx);
      }
    }
    painter->PopClipRect();
  }
}

}  // namespace tolvexan::desktop::ui
