/*
 * Builds the desktop screens' controls on Dear ImGui: labels, buttons, a text field, small
 * indicators and painted frames. A typical control opens a ControlMark, pushes its font and
 * colours, submits an ImGui item and then paints over that item's rectangle, so queries about the
 * last item must come before another is submitted. Labels cut to fit compare the shown text with
 * the full one and offer the full one in a tooltip. Clicks and edits are returned to the caller in
 * the frame they happen, and everything here needs a current ImGui window.
 */
#include "desktop/ui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/text.hpp"
#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/keyboard_focus.hpp"
#include "desktop/ui/text_fit.hpp"
#include "desktop/ui/text_order.hpp"

namespace tolvexan::desktop::ui {
namespace {

Rect bounds_of(std::span<const ImVec2> points) {
  // Starts from the first point, so the span must not be empty; card_frame turns away polygons of
  // fewer than three points before it calls this.
  Rect r{{points[0].x, points[0].y}, {points[0].x, points[0].y}};
  for (const ImVec2& p : points) {
    r.min.x = std::min(r.min.x, p.x);
    r.min.y = std::min(r.min.y, p.y);
    r.max.x = std::max(r.max.x, p.x);
    r.max.y = std::max(r.max.y, p.y);
  }
  return r;
}

}  // namespace

// Null turns recording off; while it points to a list, each ControlMark adds its control there
// when it ends.
DrawnControls* g_drawn_controls = nullptr;

// Notes how many vertices the window's draw list holds now. The destructor takes the count again,
// and the range between the two is what was drawn during the mark's life, which is why a mark is
// declared before the drawing it covers.
ControlMark::ControlMark(std::string_view what, bool clickable) {
  if (g_drawn_controls == nullptr) return;
  what_ = std::string(what);
  list_ = ImGui::GetWindowDrawList();
  begin_ = list_->VtxBuffer.Size;
  clickable_ = clickable;
}

ControlMark::~ControlMark() {
  // `list_` is null when recording was off at construction; such a mark has no start to report,
  // even if recording was turned on since.
  if (g_drawn_controls == nullptr || list_ == nullptr) return;
  // The rectangle is that of the last item submitted, so the control itself must be the last item
  // in the mark's scope.
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 c = list_->GetClipRectMin(), d = list_->GetClipRectMax();
  g_drawn_controls->controls.push_back(
      {std::move(what_), list_, begin_, list_->VtxBuffer.Size, clickable_, {a.x, a.y, b.x, b.y}, {c.x, c.y, d.x, d.y}});
}

void hand_over_last_item() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// The text is passed as a begin and an end because a string_view need not end in a null. With
// `wrap` the text breaks at the right edge of the content region; without it, a wrap position
// pushed by the caller still holds, which bounded_label relies on.
void label(std::string_view text, Family family, float size, Rgba colour, bool wrap, float spacing) {
  const ControlMark mark(text);
  ImGui::PushFont(font(family, size, spacing));
  ImGui::PushStyleColor(ImGuiCol_Text, draw_colour(colour));
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {

// A shortened text shown whole, wrapped at a readable width.
void whole_text_tooltip(std::string_view text) {
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  {
    // The inner block ends the mark before EndTooltip, while the last item is still the tooltip's
    // text.
    const ControlMark mark(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

}  // namespace

std::string fit_text(std::string_view text, Family family, float size, float width) {
  ImFont* f = font(family, size);
  // A wrap width of 0 measures the text unwrapped. The font is the one label() uses at its default
  // spacing, so the measured width is the drawn one.
  return fit_to_width(text, width, [&](std::string_view t) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  });
}

// A negative width counts as 0. The tooltip appears only when the text was shortened, which the
// comparison with the original tells.
void cut_label(std::string_view text, Family family, float size, Rgba colour, float width) {
  const std::string shown = fit_text(text, family, size, std::max(0.0f, width));
  ImGui::PushTextWrapPos(-1.0f);  // one line, whatever the surrounding block wraps at
  label(shown, family, size, colour, false);
  ImGui::PopTextWrapPos();
  if (shown != text && ImGui::IsItemHovered()) {
    whole_text_tooltip(text);
  }
}

void bounded_label(std::string_view text, Family family, float size, Rgba colour, int lines, float spacing) {
  ImFont* f = font(family, size, spacing);
  // Kept at 1 or more, because a wrap width of 0 would turn wrapping off in the measurement below
  // and a long text would pass as one line.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // The half point absorbs rounding: three lines of a 13-point font have room for 39.5, so a
  // height of 39 fits and a fourth line, at 52, does not.
  const float room = f->FontSize * static_cast<float>(lines) + 0.5f;
  const std::string shown = fit_with_ellipsis(text, [&](std::string_view t) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, width, t.data(), t.data() + t.size()).y <= room;
  });
  // Wrap positions count from the window's left edge, hence the cursor's x. The text must wrap at
  // the width it was measured with, or it could take more lines than allowed; label() is therefore
  // told not to push a wrap position of its own.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(shown, family, size, colour, false, spacing);
  ImGui::PopTextWrapPos();
  if (shown != text && ImGui::IsItemHovered()) whole_text_tooltip(text);
}

void screen_title(std::string_view text) { label(text, Family::display, 23.0f, palette::kTitle, true, -0.3f); }
void body_text(std::string_view text) { label(text, Family::proportional, 13.5f, palette::kBody); }
void note_text(std::string_view text) { label(text, Family::proportional, 12.5f, palette::kBody); }
void error_text(std::string_view text) { label(text, Family::proportional, 13.0f, palette::kError); }
void bounded_error_text(std::string_view text) { bounded_label(text, Family::proportional, 13.0f, palette::kError, 3); }

// ImGui's button handles the mouse and draws the label, with its own frame made transparent.
// Whether it is hovered is known only after it has been submitted, so the body and the glow are
// painted later, into channels that end up beneath the label.
bool paint_big_button(const char* text, float width, float height, bool danger) {
  const ControlMark mark(text, true);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImDrawListSplitter places;
  places.Split(painter, 3);  // 0: hover glow, 1: body, 2: label
  places.SetCurrentChannel(painter, 2);
  ImGui::PushFont(font(Family::display, 15.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, draw_colour(danger ? palette::kDangerLabel : palette::kAccentLabel));
  for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_Border}) {
    ImGui::PushStyleColor(c, IM_COL32(0, 0, 0, 0));
  }
  bool clicked = ImGui::Button(text, {width, height});
  // Five: the label's colour and the four made transparent in the loop.
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  hand_over_last_item();
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const float w = b.x - a.x, h = b.y - a.y;
  // The corner radius is at most 10 and never more than half the shorter side, so opposite corners
  // cannot overlap: a height of 42 gives 10, a height of 12 gives 6.
  const float r = std::min({h / 2, w / 2, 10.0f});
  std::vector<ImVec2> outline;
  outline.reserve(36);
  const ImVec2 centres[4] = {{b.x - r, b.y - r}, {a.x + r, b.y - r}, {a.x + r, a.y + r}, {b.x - r, a.y + r}};
  for (int corner = 0; corner < 4; ++corner) {
    for (int k = 0; k < 9; ++k) {
      // Nine points in steps of 11.25 degrees cover a quarter circle from 0 to 90. As y grows
      // downwards, corner 0 is the bottom right one, and the next quarters are bottom left, top
      // left and top right, the order of `centres`; 36 points in all.
      const float angle = (90.0f * static_cast<float>(corner) + 11.25f * static_cast<float>(k)) *
                          std::numbers::pi_v<float> / 180.0f;
      outline.push_back({centres[corner].x + r * std::cos(angle), centres[corner].y + r * std::sin(angle)});
    }
  }
  places.SetCurrentChannel(painter, 1);
  if (danger) {
    card_frame(painter, outline, hovered ? std::span<const GradientStop>(DANGER_HOVER_STOPS) : DANGER_STOPS);
  } else {
    card_frame(painter, outline, hovered ? std::span<const GradientStop>(ACCENT_HOVER_STOPS) : ACCENT_STOPS);
  }
  if (hovered) {
    places.SetCurrentChannel(painter, 0);
    // The glow spreads past the button on every side: the surrounding
    // window's clip (a screen's edge runs along the bottom row) must not
    // cut it off on the right and below.
    const ImGuiViewport* view = ImGui::GetMainViewport();
    // The last argument replaces the current clip instead of intersecting with it.
    painter->PushClipRect(view->Pos, {view->Pos.x + view->Size.x, view->Pos.y + view->Size.y}, false);
    Rgba glow = danger ? Rgba{81, 44, 41, 81} : Rgba{7, 77, 80, 81};
    const float alpha = ImGui::GetStyle().Alpha;
    if (alpha < 1.0f) glow = scaled(glow, alpha);
    // A soft shadow: rings of falling alpha around the shrunk rectangle.
    const ImVec2 sa{a.x + 4, a.y + 4 + 6}, sb{b.x - 4, b.y - 4 + 6};
    // The largest ring grows by 11 and the smallest by 1.375. Each carries an eighth of the glow,
    // and as they overlap the colour builds up towards the middle. With the shrinking by 4 and the
    // shift down by 6, the outermost ring reaches 7 past the left and right sides, 1 above the top
    // and 13 below the bottom.
    constexpr int steps = 8;
    for (int i = steps; i >= 1; --i) {
      const float grow = 22.0f * static_cast<float>(i) / steps / 2;
      const Rgba ring = scaled(glow, 1.0f / steps);
      painter->AddRectFilled({sa.x - grow, sa.y - grow}, {sb.x + grow, sb.y + grow}, draw_colour(ring), 10 + grow);
    }
    painter->PopClipRect();
  }
  // Puts the channels together in the order of their numbers, whatever order they were painted in.
  places.Merge(painter);
  // `|=` does not short-circuit, so focus_stop also runs in a frame in which the mouse clicked.
  clicked |= focus_stop(r);
  return clicked;
}

bool accent_button(const char* text) {
  return paint_big_button(text, ImGui::GetContentRegionAvail().x, 42.0f, false);
}

bool text_button(const char* text) {
  const ControlMark mark(text, true);
  ImGui::PushFont(font(Family::medium, 14.0f));
  bool clicked = ImGui::Button(text, {ImGui::GetContentRegionAvail().x, 40.0f});
  hand_over_last_item();
  clicked |= focus_stop(ImGui::GetStyle().FrameRounding);
  ImGui::PopFont();
  return clicked;
}

// With `id`, the part after "###" alone makes the ImGui ID, so the label can change while the
// button stays the same control. Without it the label is the ID, and two buttons with equal labels
// in one ID scope would clash.
bool small_button(const char* text, bool enabled, const char* id) {
  const ControlMark mark(text, enabled);
  ImGui::PushFont(font(Family::medium, 12.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  if (!enabled) ImGui::BeginDisabled();
  const float label_height = ImGui::GetTextLineHeight();
  // Pads the label to a height of at least 28: a 14-high line gets 7 above and below. A larger
  // padding in the style wins. The line height has to be read after the font is pushed.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      {ImGui::GetStyle().FramePadding.x, std::max(ImGui::GetStyle().FramePadding.y, (28.0f - label_height) / 2)});
  bool clicked = id != nullptr ? ImGui::Button(fmt::format("{}###{}", text, id).c_str()) : ImGui::Button(text);
  hand_over_last_item();  // never while disabled: a disabled item is not hovered
  clicked |= focus_stop(8.0f, enabled);
  // Padding, disabled state and rounding are undone in the reverse of the order they were begun
  // in.
  ImGui::PopStyleVar();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return clicked && enabled;
}

namespace {

// Where the caret stands, from the left of the line as it is seen, before
// the logical character `at`: after the character typed before it (on its
// right when that one reads left to right, on its left when it reads right
// to left), which is where the next letter goes; at the start of the line
// before the first.
float caret_x(const std::vector<VisualParagraph::SeenCharacter>& seen, const std::vector<float>& x, std::size_t at) {
  // `x` holds one entry more than `seen`: x[k] is the left edge of the character seen at k, and
  // x[k + 1] its right edge.
  if (seen.empty()) return 0.0f;
  std::optional<std::size_t> before, first;
  // The seen order is not the logical one, so the whole line is searched for the nearest character
  // before `at`. Take two right-to-left letters, each 10 wide, seen with sources 1, 0: place 0
  // gives x = 20, place 1 gives 10 and place 2 gives 0.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (seen[k].source < at && (!before || seen[k].source > seen[*before].source)) before = k;
    if (!first || seen[k].source < seen[*first].source) first = k;
  }
  if (before) return seen[*before].right_to_left ? x[*before] : x[*before + 1];
  return seen[*first].right_to_left ? x[*first + 1] : x[*first];
}

// The logical place that a click at `px` (from the left of the line as it
// is seen) puts the caret at.
std::size_t caret_place_at(const std::vector<VisualParagraph::SeenCharacter>& seen, const std::vector<float>& x, float px) {
  if (seen.empty()) return 0;
  // Finds the character under `px`; a click left of the line takes the first one seen, and one
  // right of it the last.
  std::size_t k = 0;
  while (k + 1 < seen.size() && px >= x[k + 1]) ++k;
  // The half that was clicked decides the side, mirrored for right-to-left letters. With the two
  // letters of the caret_x example, a click at 3 is in the left half of source 1 and gives place
  // 2, whose caret stands at 0.
  const bool left_half = px < (x[k] + x[k + 1]) / 2;
  const bool after = seen[k].right_to_left ? left_half : !left_half;
  return seen[k].source + (after ? 1 : 0);
}

// A field's text that reads right to left or has joining letters, drawn as
// it is seen, with the selection and the caret where they stand in it. The
// toolkit edits (and measures) the logical text; it draws it unseen.
void draw_text_as_seen(const std::string& text, ImU32 text_colour, ImU32 selection_colour) {
  // Must follow the input field directly, since the ID, the state and the rectangle are those of
  // the last item. `state` stays null while the field is not active, and then neither selection
  // nor caret is drawn and the text does not scroll.
  const ImGuiID id = ImGui::GetItemID();
  ImGuiInputTextState* state = ImGui::IsItemActive() ? ImGui::GetInputTextState(id) : nullptr;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  ImFont* f = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const VisualParagraph paragraph(text);
  const auto seen = paragraph.seen();
  std::vector<float> x(seen.size() + 1, 0.0f);
  std::string drawn;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    // A character above 0xFFFF is measured as the replacement character. The advances are in the
    // font's own size and are scaled to the current one.
    const ImWchar c = seen[k].drawn <= 0xFFFF ? static_cast<ImWchar>(seen[k].drawn) : static_cast<ImWchar>(0xFFFD);
    x[k + 1] = x[k] + f->GetCharAdvance(c) * size / f->FontSize;
    base::utf8::append(drawn, seen[k].drawn);
  }
  const float room = std::max(1.0f, b.x - a.x - 2 * pad.x);
  float scroll = 0.0f;
  std::size_t cursor = 0;
  if (state != nullptr) {
    // ImGui reports a double click as a click too; it is left out so that the word the toolkit
    // selects with it stays selected.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        !ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      // The toolkit put the caret where the click is in the logical text.
      const float px = ImGui::GetIO().MousePos.x - (a.x + pad.x);
      const auto at = static_cast<int>(std::min<std::size_t>(caret_place_at(seen, x, px), static_cast<std::size_t>(state->CurLenW)));
      // Start and end equal to the caret mean that nothing is selected.
      state->Stb.cursor = state->Stb.select_start = state->Stb.select_end = at;
      state->CursorAnimReset();
    }
    cursor = static_cast<std::size_t>(std::max(0, state->Stb.cursor));
    // Shifts the line just far enough to keep the caret in view: with a room of 200 and the caret
    // at 250 the shift is 51, which puts the caret at 199. It is worked out after the click above,
    // which may have moved the caret.
    scroll = std::max(0.0f, caret_x(seen, x, cursor) - room + 1.0f);
  }
  const ImVec2 at{a.x + pad.x - scroll, a.y + pad.y};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PushClipRect(a, b, true);
  if (state != nullptr && state->Stb.select_start != state->Stb.select_end) {
    // A selection made backwards has its start after its end, so the two are put in order; `lo` is
    // included, `hi` is not.
    const auto lo = static_cast<std::size_t>(std::max(0, std::min(state->Stb.select_start, state->Stb.select_end)));
    const auto hi = static_cast<std::size_t>(std::max(0, std::max(state->Stb.select_start, state->Stb.select_end)));
    // Painted per character, because a run that is unbroken in the logical text can be in separate
    // pieces as seen.
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (seen[k].source >= lo && seen[k].source < hi)
        painter->AddRectFilled({at.x + x[k], at.y}, {at.x + x[k + 1], at.y + size}, selection_colour);
    }
  }
  {
    const TextAsTyped as_it_is;  // in visual order already
    painter->AddText(f, size, at, text_colour, drawn.data(), drawn.data() + drawn.size());
  }
  if (state != nullptr) {
    // Blinks in turns of 1.2 seconds: 0.8 shown, 0.4 hidden.
    const bool blink_on = !ImGui::GetIO().ConfigInputTextCursorBlink || state->CursorAnim <= 0.0f ||
                          std::fmod(state->CursorAnim, 1.20f) <= 0.80f;
    if (blink_on) {
      const float cx = std::round(at.x + caret_x(seen, x, cursor));
      painter->AddLine({cx, at.y + 0.5f}, {cx, at.y + size - 1.5f}, text_colour, 1.0f);
    }
  }
  painter->PopClipRect();
}

}  // namespace

// A password is left to the toolkit whatever its script, because draw_text_as_seen paints the
// characters themselves and would show it in clear.
FieldResponse text_field(const char* id, std::string& text, const char* hint, bool password, bool large,
                         float width) {
  const ControlMark mark(id, true);
  ImGui::PushFont(large ? font(Family::monospace, 15.0f) : font(Family::proportional, 14.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {12.0f, 9.0f});
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, draw_colour(palette::kHint));
  ImGui::SetNextItemWidth(width);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (password) flags |= ImGuiInputTextFlags_Password;
  FieldResponse response;
  // Kept for the comparison below: with EnterReturnsTrue the field's result tells of the Enter
  // key, not of edits.
  const std::string before = text;
  // Right-to-left or joining text is drawn here, as it is seen; the toolkit
  // draws it in the colour of nothing.
  const bool as_seen = !password && needs_visual_order(text);
  // Both colours are read before the transparent ones are pushed, since draw_text_as_seen needs
  // the visible ones. `as_seen` was settled from the text before this frame's edit and is not
  // worked out again, so the pushes and pops stay paired even when the edit changes the answer.
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 selection_colour = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
  if (as_seen) {
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(0, 0, 0, 0));
  }
  before_field(ImGui::GetID(id));
  {
    const TextAsTyped as_typed;  // the cursor stands where the toolkit measures the logical text
    response.entered = ImGui::InputTextWithHint(id, hint, &text, flags);
  }
  if (as_seen) ImGui::PopStyleColor(2);
  response.changed = text != before;
  response.lost_focus = ImGui::IsItemDeactivated();
  response.has_focus = ImGui::IsItemActive();
  // Comes before the font and padding are popped, as it takes both from the current state. It
  // paints without submitting an item, so the field is still the last one.
  if (as_seen) draw_text_as_seen(text, text_colour, selection_colour);
  field_stop(ImGui::GetStyle().FrameRounding);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return response;
}

void status_dot(Rgba colour) {
  const ControlMark mark("dot");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The dummy item reserves the space in the layout; painting alone would not move the cursor on.
  ImGui::Dummy({12.0f, 12.0f});
  const ImVec2 centre{at.x + 6.0f, at.y + 6.0f};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddCircleFilled(centre, 6.0f, draw_colour(status_dot_halo(colour)), 24);
  painter->AddCircleFilled(centre, 3.5f, draw_colour(colour), 16);
}

void spinner(float size, Rgba colour) {
  const ControlMark mark("spinner");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  // The margin of 2 keeps the stroke inside the square: at size 26 the radius is 11 and the stroke
  // 2.6 thick, so it reaches 12.3 of the 13 available.
  const float radius = size / 2 - 2.0f;
  const ImVec2 centre{at.x + size / 2, at.y + size / 2};
  // One turn a second. The remainder is taken in double precision before the cast, so the motion
  // stays smooth however long the program has run.
  const float start = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0)) * 2.0f * std::numbers::pi_v<float>;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PathClear();
  painter->PathArcTo(centre, radius, start, start + 1.5f * std::numbers::pi_v<float>, 24);
  painter->PathStroke(draw_colour(colour), 0, std::max(1.5f, size / 10));
}

void status_message_body(bool spinner_shown, std::string_view text, float max_width) {
  const float room = max_width > 0 ? max_width : ImGui::GetContentRegionAvail().x;
  const std::string shown = fit_text(text, Family::proportional, 14.0f, room);
  ImGui::PushFont(font(Family::proportional, 14.0f));
  const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  // Centred in the room, or over the text when the block is as wide as it.
  const float width = max_width > 0 ? std::min(max_width, std::max(size.x, 26.0f)) : room;
  // Cursor positions are absolute within the window, so both offsets count from this start. A text
  // 120 wide under a `max_width` of 300 makes the block 120 wide: the spinner is moved in by 47
  // and the text by 0. With no `max_width` and a room of 400 they are moved by 187 and 140.
  const float start_x = ImGui::GetCursorPosX();
  if (spinner_shown) {
    ImGui::SetCursorPosX(start_x + std::max(0.0f, (width - 26.0f) / 2));
    spinner(26.0f, palette::kAccent);
    // The item spacing comes once before and once after this dummy, so the gap is 8 plus one
    // spacing.
    ImGui::Dummy({0.0f, 8.0f - ImGui::GetStyle().ItemSpacing.y});
  }
  ImGui::SetCursorPosX(start_x + std::max(0.0f, (width - size.x) / 2));
  label(shown, Family::proportional, 14.0f, palette::kText, false);
  if (shown != text && ImGui::IsItemHovered()) whole_text_tooltip(text);
}

void app_icon_heading(std::optional<std::string_view> text) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {7.0f, ImGui::GetStyle().ItemSpacing.y});
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The icon's place is reserved whether or not there is a texture, so the word beside it does not
  // move. The image is drawn 2 past the square on each side.
  ImGui::Dummy({22.0f, 22.0f});
  if (auto texture = app_icon_texture()) {
    ImGui::GetWindowDrawList()->AddImage(*texture, {at.x - 2, at.y - 2}, {at.x + 24, at.y + 24});
  }
  ImGui::SameLine();
  ImFont* word = font(Family::display, 11.5f, 2.1f);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (22.0f - word->FontSize) / 2));
  label("TOLVEXAN", Family::display, 11.5f, {15, 174, 182, 183}, false, 2.1f);
  if (text) {
    ImGui::SameLine();
    ImGui::PushFont(font(Family::proportional, 11.5f));
    const ImVec2 size = ImGui::CalcTextSize(text->data(), text->data() + text->size());
    ImGui::PopFont();
    // Moves the text to the right edge by the width left over, measured in the font it is drawn
    // in. A text wider than the free space starts where the cursor is.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - size.x));
    label(*text, Family::proportional, 11.5f, palette::kHint, false);
  }
  ImGui::PopStyleVar();
}

// Fills the polygon as a fan of triangles around the centre of its bounding box, so each point
// must be in straight view of that centre, as in any convex shape. The gradient is computed at the
// centre and at the points, and blended between them.
void card_frame(ImDrawList* painter, std::span<const ImVec2> polygon, std::span<const GradientStop> stops,
                OutlineColour outline) {
  if (polygon.size() < 3) return;
  const Rect box = bounds_of(polygon);
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  const int n = static_cast<int>(polygon.size());
  // The reservation must match what is written below exactly: for 36 points, 108 indices and 37
  // vertices.
  painter->PrimReserve(n * 3, n + 1);
  // Read after the reservation, which can restart the vertex numbering when 16-bit indices run
  // out.
  const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
  const ImVec2 centre{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2};
  painter->PrimWriteVtx(centre, uv, draw_colour(gradient_colour_at(stops, box, from_im(centre))));
  for (const ImVec2& p : polygon) painter->PrimWriteVtx(p, uv, draw_colour(gradient_colour_at(stops, box, from_im(p))));
  // Vertex 0 is the centre and the points are 1 to n; at i = n the remainder leads back to vertex
  // 1 and closes the fan.
  for (int i = 1; i <= n; ++i) {
    painter->PrimWriteIdx(base);
    painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + (i % n) + 1));
  }
  // The outline, one segment at a time so that each takes its point's colour.
  for (int i = 0; i < n; ++i) {
    const ImVec2 p = polygon[static_cast<std::size_t>(i)];
    const ImVec2 q = polygon[static_cast<std::size_t>((i + 1) % n)];
    const Rgba c = outline ? outline(box, from_im(p)) : gradient_colour_at(stops, box, from_im(p));
    // Drawn half a point inside so the stroke lies on the inner side.
    const ImVec2 inset_p{p.x + (centre.x > p.x ? 0.5f : -0.5f), p.y + (centre.y > p.y ? 0.5f : -0.5f)};
    const ImVec2 inset_q{q.x + (centre.x > q.x ? 0.5f : -0.5f), q.y + (centre.y > q.y ? 0.5f : -0.5f)};
    painter->AddLine(inset_p, inset_q, draw_colour(c), 1.0f);
  }
}

// The caller must end the window with ImGui::End. Place and size are set on each call, so the
// window follows the viewport when that is resized.
void begin_whole_window(const char* id) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
  // Begin has taken both values for this window by now; popping them here keeps them from windows
  // opened inside it.
  ImGui::PopStyleVar(2);
}

}  // namespace tolvexan::desktop::ui
