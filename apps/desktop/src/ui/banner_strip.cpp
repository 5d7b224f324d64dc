/*
 * Builds the sentence for the strip and draws it afresh each frame. The background goes to the
 * viewport's background list, and a transparent window over it holds the drag area, the dot, the
 * text and the button. Clicks and drags are only reported in the response; acting on them is left
 * to the caller.
 */
#include "desktop/ui/banner_strip.hpp"

#include <imgui.h>

#include "base/text.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"

namespace tolvexan::desktop::ui {

namespace {
// NoBackground lets the gradient behind show through.
constexpr ImGuiWindowFlags kStripFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                         ImGuiWindowFlags_NoScrollWithMouse;
constexpr float kStripButtonWidth = 112.0f;
}  // namespace

std::string banner_text(const proto::Person& helper, bool view_only) {
  // Trimming only decides whether the name is blank; the name itself is used untrimmed.
  const std::string who = base::utf8::trim(helper.name).empty() ? helper.email : helper.name;
  return base::text::strip_control(who) + (view_only ? " can see this computer" : " can see and control this computer");
}

BannerResponse draw_banner_strip(std::string_view text, const char* button) {
  BannerResponse out;
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const Rect area{{view->Pos.x, view->Pos.y}, {view->Pos.x + view->Size.x, view->Pos.y + view->Size.y}};
  paint_background_gradient(ImGui::GetBackgroundDrawList(), area);
  // Half a pixel up from the edge: at height 56 the line is centred on 55.5 and fills the last
  // pixel row.
  ImGui::GetBackgroundDrawList()->AddLine({area.min.x, area.max.y - 0.5f}, {area.max.x, area.max.y - 0.5f},
                                          draw_colour(with_alpha(0x15F2FD, 90)), 1.0f);

  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  // Begin reads these two, so they are pushed before it and popped right after, leaving the
  // widgets inside unaffected.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {16, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("banner", nullptr, kStripFlags);
  ImGui::PopStyleVar(2);

  const float centre_y = view->Pos.y + view->Size.y / 2;
  const float right = area.max.x - 12;
  // The strip itself is the drag handle: everything left of the button.
  ImGui::SetCursorScreenPos(view->Pos);
  // At width 600 this is 600 - 112 - 24 = 464, which keeps the drag area clear of the button's
  // space.
  ImGui::InvisibleButton("drag", {view->Size.x - kStripButtonWidth - 24, view->Size.y});
  // With a threshold of 0 a press counts as a drag at once, without the toolkit's usual distance.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
    out.dragging = true;
  }

  ImGui::SetCursorScreenPos({area.min.x + 16, centre_y - 6});
  status_dot(palette::kError);
  ImGui::SameLine(0, 10);
  ImFont* text_font = font(Family::medium, kBodySize);
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, centre_y - text_font->FontSize / 2});
  // A long name is cut at 588 - 112 - 12 = 464, where the drag area ends too.
  ImGui::PushClipRect({area.min.x, area.min.y}, {right - kStripButtonWidth - 12, area.max.y}, true);
  label(text, Family::medium, kBodySize, palette::kTitle, false);
  ImGui::PopClipRect();

  ImGui::PushFont(font(Family::medium, 12.5f));
  // Measured from the label so that the button's right edge can be placed 12 from the strip's
  // edge.
  const float button_width = ImGui::CalcTextSize(button).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::PopFont();
  ImGui::SetCursorScreenPos({right - button_width, centre_y - 14});
  out.button = small_button(button, true);
  ImGui::End();
  return out;
}

}  // namespace tolvexan::desktop::ui
