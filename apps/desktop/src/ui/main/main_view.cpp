/*
 * Draws one frame of the main window's body for the current `Screen` and returns at most one
 * command for the caller to carry out. draw_window_body chooses between the session banner, drawn
 * straight into the window, and a child window in which draw_screen_view picks the drawing
 * function by the screen's type. The drawing functions share one `Pending`: a control that is
 * pressed overwrites it and one that is not leaves it alone, so the last press in drawing order
 * wins. Text fields edit the strings inside the screen itself. Right-aligned parts find their edge
 * through g_frame_right, which whoever changes it must put back.
 */
#include "desktop/ui/main/main_view.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "desktop/ui/keyboard_focus.hpp"
#include "desktop/ui/text_fit.hpp"
#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/codes.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

using Pending = std::optional<WindowCommand>;

// Used for the outline of the plain frames and for divider(), so that the lines inside a frame
// match its border.
constexpr Rgba kFrameStroke{23, 23, 23, 23};

// The right edge (screen x) that right-aligned controls line up with: the
// innermost frame's, else the window's.
float g_frame_right = 0;

// For commands that carry nothing but their kind. ConnectTo, which needs the index, and
// SetVirtualMonitor, which needs the flag, build their WindowCommand in full instead.
WindowCommand cmd(CommandKind kind) { return WindowCommand{kind, false, 0}; }

// Moves the cursor down by `points` in all. The toolkit adds the item spacing after the Dummy, so
// that is taken off first: with a spacing of 8, space(12) makes a Dummy of 4. Below the spacing
// the Dummy is 0 high and the cursor still moves by the whole spacing, so space(2) gives 8 there.
// Zero or less adds nothing at all.
void space(float points) {
  if (points <= 0) return;
  ImGui::Dummy({0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y)});
}

// The bottom rule: whatever height is left above the reserve comes first.
void push_to_bottom(float reserve) {
  // The spacing that follows the Dummy is part of the distance: with 300 left, a reserve of 40 and
  // a spacing of 8, the Dummy is 252 high and the next item starts 260 further down. When the
  // content already reaches into the reserve nothing is added, and the bottom controls simply
  // follow it.
  const float left = ImGui::GetContentRegionAvail().y - reserve;
  if (left > 0) ImGui::Dummy({0, std::round(left * 32.0f) / 32.0f - ImGui::GetStyle().ItemSpacing.y});
}

// Lays `contents` out at `inner` width inside margins and paints the frame.
template <class F>
void frame_block(float mx, float my_top, float my_bottom, Rgba fill, Rgba stroke, float radius, F contents) {
  // The frame's height is known only once its contents are laid out, yet it has to lie beneath
  // them. So the contents go to channel 1 first, the fill and outline to channel 0 afterwards, and
  // Merge puts channel 0 underneath.
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // A splitter of its own, since the one built into the draw list can't be nested.
  ImDrawListSplitter places;
  places.Split(painter, 2);
  places.SetCurrentChannel(painter, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer_width = ImGui::GetContentRegionAvail().x;
  // At least 1, so that a very narrow window never gives the contents a zero or negative width.
  const float inner = std::max(1.0f, outer_width - 2 * mx);
  ImGui::SetCursorScreenPos({start.x + mx, start.y + my_top});
  // Kept and put back after the contents, so that a frame inside another hands the outer one's
  // edge back and, after the outermost, right_edge() falls back to the window again.
  const float outer_right = g_frame_right;
  g_frame_right = start.x + mx + inner;
  ImGui::BeginGroup();
  // The wrap position is relative to the window, unlike the screen coordinates used around it,
  // hence GetCursorPosX.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  contents(inner);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  g_frame_right = outer_right;
  // EndGroup made the whole group the last item, so its rectangle gives the lowest point that the
  // contents reached. An item submitted between the two would break this.
  const float bottom = ImGui::GetItemRectMax().y + my_bottom;
  places.SetCurrentChannel(painter, 0);
  const ImVec2 a = start, b{start.x + outer_width, bottom};
  if (fill.a != 0) painter->AddRectFilled(a, b, draw_colour(fill), radius);
  if (stroke.a != 0) painter->AddRect(a, b, draw_colour(stroke), radius, 0, 1.0f);
  places.Merge(painter);
  // The cursor is moved past the bottom margin, and an empty item as wide as the frame tells the
  // layout how far the block reaches; the usual item spacing then follows.
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({outer_width, 0});
}

// Measures with the same font, size and letter spacing that label() is given; a different spacing
// would put the text off centre. A text of 120 in a width of 300 is moved right by 90, and one
// wider than `width` starts at the left edge. The end pointer is passed because a string_view need
// not end in a null character.
void centred_label(std::string_view text, Family family, float size, Rgba colour, float width, float spacing = 0) {
  ImGui::PushFont(font(family, size, spacing));
  const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - extent.x) / 2));
  label(text, family, size, colour, false, spacing);
}

// CalcTextSize measures with the font on top of the stack, so the font is pushed just for the
// measurement. The result is the width on one line, without extra letter spacing.
float text_width(std::string_view text, Family family, float size) {
  ImGui::PushFont(font(family, size));
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::PopFont();
  return w;
}

// A field that takes the keyboard when nothing has it (the screen's first
// frame, after Enter, after a click beside it) asks the toolkit here, just
// before it is drawn. The toolkit carries a request out in the next frame,
// when it meets the field again, and takes the keyboard and the pointer's
// press of that frame away from the control the press landed on, which
// would lose that click. So no request is made while a pointer button is
// down, and a request that would be carried out in a frame with a button
// down is dropped (keep_press_for_its_control); the field asks again once
// the button is up and nothing is active.
void take_keyboard_when_free() {
  // One request at a time: a second, made while the first is carried out
  // (the field not yet active as this runs), would give the field the
  // keyboard again in the next frame, after a Tab that took it away.
  if (!ImGui::IsAnyItemActive() && !ImGui::IsAnyMouseDown() && !keyboard_focus_held() &&
      ImGui::GetCurrentContext()->NavActivateInputId == 0)
    ImGui::SetKeyboardFocusHere();
}

// Before anything of a frame is drawn.
void keep_press_for_its_control() {
  if (ImGui::IsAnyMouseDown()) ImGui::GetCurrentContext()->NavActivateInputId = 0;
}

// Zero in g_frame_right means that no frame is being laid out. The window's content region is
// relative to the window, so its position is added to get a screen coordinate.
float right_edge() {
  if (g_frame_right > 0) return g_frame_right;
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

// Gives the width before the button is drawn: callers need it to find the button's left edge and
// to keep the text beside it short enough. The whole string is measured, so a "##" suffix in a
// label would count as visible text.
float small_button_width(const char* text) {
  ImGui::PushFont(font(Family::medium, 12.5f));
  const float w = ImGui::CalcTextSize(text).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::PopFont();
  return w;
}

// A small button at the right edge, its top at `top` (screen y); the cursor
// is left where it was.
bool right_small_button(const char* text, bool enabled, float top) {
  // With the cursor put back, a caller can draw the button first and then lay the row's text out
  // from its left end. The button therefore reserves no height for what follows; rows that need it
  // reserved finish with end_row.
  const ImVec2 back = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({right_edge() - small_button_width(text), top});
  const bool clicked = small_button(text, enabled);
  ImGui::SetCursorScreenPos(back);
  return clicked;
}

// Ends a row drawn by hand: the cursor goes below it, at least `height`.
void end_row(float left, float top, float height) {
  // Items placed by hand leave the cursor wherever the last one ended. Going back to the row's
  // start and submitting one Dummy of the row's size makes the next line begin at the same
  // distance whatever was drawn in between.
  ImGui::SetCursorScreenPos({left, top});
  ImGui::Dummy({std::max(1.0f, right_edge() - left), height});
}

// As tall as the painted button beside it in a row.
constexpr float kRowButtonHeight = 42.0f;

// focus_stop reads the toolkit's last item, so no other item may be submitted between the button
// and it. It is joined with `|=` rather than `||`, because it must run in a frame with a click
// too: skipped, the button would be missing from the Tab order of the next frame.
bool row_text_button(const char* text, float width) {
  const ControlMark mark(text, true);
  ImGui::PushFont(font(Family::medium, 14.0f));
  bool clicked = ImGui::Button(text, {width, kRowButtonHeight});
  hand_over_last_item();
  clicked |= focus_stop(ImGui::GetStyle().FrameRounding);
  ImGui::PopFont();
  return clicked;
}

// The two-button rows at the bottom of a screen.
Pending button_row(const char* left, CommandKind left_cmd, const char* right, CommandKind right_cmd, bool painted) {
  // Half of the row less the gap, in whole points: 404 available with a spacing of 8 gives 198
  // each. The row is kRowButtonHeight high, which is what callers reserve with push_to_bottom(42).
  const float width = std::floor((ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2);
  Pending row;
  const bool l = row_text_button(left, width);
  ImGui::SameLine();
  const bool r = painted ? paint_big_button(right, width, kRowButtonHeight, false) : row_text_button(right, width);
  // Looked at only after both buttons are drawn, so that a press on the left one doesn't leave the
  // right one out of the frame. With neither pressed the result is empty, and the callers' `if
  // (auto row = ...)` keeps what is already pending.
  if (l) {
    row = cmd(left_cmd);
  } else if (r) {
    row = cmd(right_cmd);
  }
  return row;
}

// Only the horizontal spacing changes, to set the gap that SameLine leaves between spinner and
// text. The vertical one is passed through as it was, so the next line keeps its usual distance.
void spinner_with_text(std::string_view text) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {10, ImGui::GetStyle().ItemSpacing.y});
  spinner(15.0f, palette::kAccent);
  ImGui::SameLine();
  label(text, Family::proportional, 13.5f, palette::kText, false);
  ImGui::PopStyleVar();
}

// Starts the message 70 above the middle of the height that is left: with 400 left it moves down
// 130. With 140 or less, space() gets nothing positive and the message starts at once.
void busy_screen(std::string_view text) {
  space(ImGui::GetContentRegionAvail().y * 0.5f - 70);
  status_message_body(true, text);
}

// Full height, or compact: the title alone, for a screen with no room for
// the line under it.
constexpr float kHomeCardHeight = 44.0f;
// Two cards going from full to compact free 2 * (44 - 30) = 28 points, which draw_start gives to
// an error.
constexpr float kCompactHomeCardHeight = 30.0f;

// One invisible button takes the click for the whole card, and all that is seen is painted over it
// through the draw list. Painting submits no items, so the button stays the last item for both
// focus_stop and IsItemHovered. Title and line are painted as given, neither wrapped nor
// shortened, so they must fit the width.
bool home_card(const char* id, std::string_view title, std::string_view line, bool compact) {
  const ControlMark mark(title, true);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = compact ? kCompactHomeCardHeight : kHomeCardHeight;
  bool clicked = ImGui::InvisibleButton(id, {width, height});
  hand_over_last_item();
  clicked |= focus_stop(8.0f);
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (hovered) painter->AddRectFilled(at, {at.x + width, at.y + height}, draw_colour({6, 6, 6, 6}), 8.0f);
  ImFont* title_font = font(Family::medium, 14.5f);
  // Alone on the card, the title is centred: a font 14.5 high in 30 leaves 7.75 above, rounded to
  // 8. In full it sits at 5, to leave room for the line at 24.
  const float title_y = compact ? std::round((height - title_font->FontSize) / 2) : 5.0f;
  painter->AddText(title_font, title_font->FontSize, {at.x + 12, at.y + title_y}, draw_colour(palette::kTitle),
                   title.data(), title.data() + title.size());
  if (!compact) {
    ImFont* line_font = font(Family::proportional, 12.5f);
    painter->AddText(line_font, line_font->FontSize, {at.x + 12, at.y + 24}, draw_colour(palette::kBody), line.data(),
                     line.data() + line.size());
  }
  ImFont* arrow_font = font(Family::medium, 16.0f);
  const char* arrow = "\u203A";
  painter->AddText(arrow_font, arrow_font->FontSize, {at.x + width - 22, at.y + (height - arrow_font->FontSize) / 2},
                   draw_colour(hovered ? palette::kAccent : palette::kBody), arrow);
  return clicked;
}

// Across the innermost frame's inner width: inset by its margin on both sides.
void divider() {
  // Takes 1 point of height plus the spacing around it. notices_height and the card heights in
  // draw_start count that 1, so a thicker divider means changing those sums too.
  const ControlMark mark("divider");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, right_edge() - at.x);
  ImGui::Dummy({width, 1.0f});
  ImGui::GetWindowDrawList()->AddLine({at.x, at.y + 0.5f}, {at.x + width, at.y + 0.5f}, draw_colour(kFrameStroke));
}

// The code and link cards: the cut-corner card behind a centred column.
template <class F>
void highlighted_card(F contents) {
  // Works as frame_block does, contents first and the card beneath them afterwards. It leaves
  // g_frame_right alone, though, so right_edge() inside it still means the edge outside; contents
  // are to align by the width they are handed.
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImDrawListSplitter places;
  places.Split(painter, 2);
  places.SetCurrentChannel(painter, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  // The margin of 16 on the left and the same on the right.
  const float inner = outer - 32;
  ImGui::SetCursorScreenPos({start.x + 16, start.y + 14});
  ImGui::BeginGroup();
  contents(inner);
  ImGui::EndGroup();
  const float x0 = start.x, y0 = start.y, x1 = start.x + outer, y1 = ImGui::GetItemRectMax().y + 12;
  // The corners clockwise from the upper left, each cut on the slant: 14 points at the top, 6 at
  // the bottom.
  const ImVec2 octagon[] = {{x0 + 14, y0}, {x1 - 14, y0}, {x1, y0 + 14}, {x1, y1 - 6},
                            {x1 - 6, y1},  {x0 + 6, y1},  {x0, y1 - 6},  {x0, y0 + 14}};
  places.SetCurrentChannel(painter, 0);
  card_frame(painter, octagon, CARD_STOPS, glow_colour_at);
  places.Merge(painter);
  ImGui::SetCursorScreenPos({x0, y1});
  ImGui::Dummy({outer, 0});
}

// Takes the width of the column to centre in, as highlighted_card hands it to its contents. A
// button wider than the column starts at its left edge.
void centred_small_button(const char* text, float width, Pending& pending, CommandKind kind) {
  ImGui::PushFont(font(Family::medium, 12.5f));
  const float w = ImGui::CalcTextSize(text).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::PopFont();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) / 2));
  if (small_button(text, true)) pending = cmd(kind);
}

// --- home and share ----------------------------------------------------------

// The install and update notices. Both at once share one frame, a row each
// with a divider between, so that an error above them keeps its line and
// the home cards stay in the window.
struct Notice {
  const char* title;
  // Not owned: it points into the ViewContext's optional strings, so a Notice must not outlive the
  // call that draws it.
  const std::string* line;
  const char* button;
  CommandKind kind;
};

// These two are used both to draw the notices and to work out their height beforehand. A margin or
// spacing changed in notices() alone would make draw_start's sums wrong.
constexpr float kNoticeMarginY = 9.0f;
constexpr float kNoticeRowGap = 4.0f;

// A row: the title and the cut line on the left, the button at the right.
float notice_row_height() {
  // The two text lines and the 1 point that notice_row puts between them, or 28 for the button if
  // that is more: fonts 13.5 and 12 high come to 26.5, so the row is 28.
  return std::max(28.0f, font(Family::proportional, 13.5f)->FontSize + 1 + font(Family::proportional, 12.0f)->FontSize);
}

// What notices() will take, needed before it is drawn. Between two rows lie a gap, the divider's 1
// point and another gap. Two rows of 28 come to 18 + 56 + 9 = 83, one to 46. No rows returns
// early, since the term for the gaps would turn negative.
float notices_height(int rows) {
  if (rows == 0) return 0;
  return 2 * kNoticeMarginY + static_cast<float>(rows) * notice_row_height() +
         static_cast<float>(rows - 1) * (2 * kNoticeRowGap + 1);
}

// Text and button are each centred in the row's height on their own, from the same `at`, and
// end_row then closes the row whatever their heights. The line is cut 10 points short of the
// button.
void notice_row(const Notice& n, float inner, Pending& pending) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float bw = small_button_width(n.button);
  const float row = notice_row_height();
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 1});
  // The 1 is the vertical spacing just pushed. With a row of 28 and fonts 13.5 and 12 high, the
  // text starts 0.75 down.
  ImGui::SetCursorScreenPos(
      {at.x, at.y + std::max(0.0f, (row - font(Family::proportional, 13.5f)->FontSize - 1 -
                                    font(Family::proportional, 12.0f)->FontSize) / 2)});
  label(n.title, Family::proportional, 13.5f, palette::kTitle, false);
  cut_label(*n.line, Family::proportional, 12.0f, palette::kBody, inner - bw - 10);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  if (right_small_button(n.button, true, at.y + std::max(0.0f, (row - 28) / 2))) pending = cmd(n.kind);
  end_row(at.x, at.y, row);
}

void notices(std::span<const Notice> rows, Pending& pending) {
  // Without this an empty frame, margins and outline, would still be drawn.
  if (rows.empty()) return;
  frame_block(12, kNoticeMarginY, kNoticeMarginY, {1, 16, 17, 17}, {5, 53, 56, 56}, 10, [&](float inner) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, kNoticeRowGap});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) divider();
      notice_row(rows[i], inner, pending);
    }
    ImGui::PopStyleVar();
  });
}

// The lower part is planned before it is drawn: the height of the notices or the check row comes
// first, then the cards' size, and the error gets what remains. The controls are then drawn in
// reading order from those numbers, so each number has to match the code that draws its part.
void draw_start(const screen::Start& s, const ViewContext& c, Pending& pending) {
  screen_title("Get help with this computer");
  body_text("Share your screen with someone you trust. They will need the code you get next.");
  space(12);
  if (accent_button("Share this screen")) pending = cmd(CommandKind::Share);
  // One line, the name shortened so that the sentence stays whole.
  const float note_room = ImGui::GetContentRegionAvail().x -
                          text_width("This computer will appear as \u201C\u201D.", Family::proportional, 12.5f);
  note_text("This computer will appear as \u201C" + isolated(fit_text(c.shown_name, Family::proportional, 12.5f, note_room)) +
            "\u201D.");
  std::vector<Notice> rows;
  if (c.install_status) {
    rows.push_back({"Install tolvexan on this computer", &*c.install_status, "Install", CommandKind::Install});
  }
  if (c.offered_update) {
    rows.push_back({"A new version is available", &*c.offered_update, "Update and restart", CommandKind::Update});
  }
  // Needs both notices to be absent, so this row and `rows` never show together and `below` is set
  // by one of them at most.
  const bool check_row = !c.offered_update && c.installed && !c.install_status;
  // What is left above the home cards, and the cards' height, full or
  // compact: the cards give up the lines under their titles before an
  // error would lose its last line.
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  // Read from top to bottom: the frame's margin, a card, the spacing, the divider, the spacing,
  // the other card and the margin, 105 in full and 77 compact. The 4s stand for the margins and
  // the ItemSpacing given to the frame_block at the end of this function and must change with
  // them.
  const float cards_full = 4 + kHomeCardHeight + 4 + 1 + 4 + kHomeCardHeight + 4;
  const float cards_compact = cards_full - 2 * (kHomeCardHeight - kCompactHomeCardHeight);
  float below = 0;  // the notices or the check row, with their spaces
  if (!rows.empty()) below = gap + notices_height(static_cast<int>(rows.size())) + gap;
  if (check_row) below = gap + 28 + gap;
  const float error_line = font(Family::proportional, 13.0f)->FontSize;
  const float left = ImGui::GetContentRegionAvail().y - below;
  // The cards shrink when, at full height, they would leave less than one error line and its
  // spacing. With a line of 13 and a gap of 8 that is when `left` is under 105 + 8 + 13 + 8 = 134.
  // Without an error they stay full.
  const bool compact_cards = s.error && left - (cards_full + gap) < error_line + gap;
  if (s.error) {
    // The error takes what the notices and the cards leave, three lines at
    // most and one at least; the whole of it shows as the tooltip.
    const float room = left - (compact_cards ? cards_compact : cards_full) - gap - gap;
    // With the same numbers, a `left` of 150 keeps the cards full and leaves 150 - 105 - 16 = 29,
    // so two lines. A `left` of 133 makes them compact and leaves 40, so three. The clamp still
    // gives one line when the room is smaller than that, or negative.
    bounded_label(*s.error, Family::proportional, 13.0f, palette::kError,
                  std::clamp(static_cast<int>(room / error_line), 1, 3));
  }
  if (!rows.empty()) {
    space(2);
    notices(rows, pending);
  } else if (check_row) {
    space(2);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float bw = small_button_width("Check for updates");
    if (right_small_button("Check for updates", true, at.y)) pending = cmd(CommandKind::CheckForUpdates);
    ImGui::SetCursorScreenPos({at.x, at.y + 6});
    cut_label(c.update_status.value_or(""), Family::proportional, 12.0f, palette::kBody, right_edge() - at.x - bw - 10);
    end_row(at.x, at.y, 28);
  }
  // Has to follow the same choice as the cards drawn next: the full height reserved for compact
  // cards would leave a hole under them.
  push_to_bottom((compact_cards ? cards_compact : cards_full) + 1);
  frame_block(4, 4, 4, palette::kField, kFrameStroke, 10, [&](float) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
    if (home_card("remote-card", "Remote access\u2026", "Reach this computer from anywhere", compact_cards)) {
      pending = cmd(CommandKind::RemoteAccess);
    }
    divider();
    if (home_card("connect-card", "Connect to a computer\u2026", "One of yours, or someone you are helping",
                  compact_cards)) {
      pending = cmd(CommandKind::Connect);
    }
    ImGui::PopStyleVar();
  });
}

void draw_code(const screen::Code& s, const ViewContext& c, Pending& pending) {
  screen_title("Here is your code");
  body_text("Read it out to the person helping you, or send it to them.");
  space(4);
  highlighted_card([&](float width) {
    centred_label(proto::group_support_code(s.code), Family::monospace, 30.0f, palette::kTitle, width, 1.5f);
    space(2);
    // Worked out anew in each frame from the caller's clock. Nothing here reacts when the time
    // runs out; moving to another screen is up to the caller.
    centred_label("It works once and expires in " + code_time_left(s.expires_at, c.now) + ".",
                  Family::proportional, 12.5f, palette::kBody, width);
    centred_small_button("Copy", width, pending, CommandKind::CopyCode);
  });
  space(4);
  spinner_with_text("Waiting for them to connect\u2026");
  push_to_bottom(40);
  if (text_button("Cancel")) pending = cmd(CommandKind::Stop);
}

void draw_asking(const screen::Asking& s, const ViewContext& c, Pending& pending) {
  const std::string name = shown_person(s.helper);
  screen_title("Allow " + isolated(name) + " to connect?");
  space(2);
  frame_block(12, 10, 10, palette::kField, kFrameStroke, 10, [&](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Held in an optional so that it can be ended right after the avatar is painted, rather than
    // at the end of the block, where it would span the name and address as well.
    std::optional<ControlMark> avatar_mark(std::in_place, "avatar");
    // Reserves the avatar's square. The circle and initials are painted without submitting items,
    // so the SameLine below still continues from this Dummy.
    ImGui::Dummy({40, 40});
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 centre{at.x + 20, at.y + 20};
    painter->AddCircleFilled(centre, 19.5f, draw_colour({2, 24, 25, 25}), 32);
    painter->AddCircle(centre, 19.5f, draw_colour({7, 84, 88, 89}), 32, 1.0f);
    const std::string initials = helper_initials(name);
    ImFont* f = font(Family::display, 15.0f);
    // Measured with the font directly, with no wrapping, to centre the initials: 18 wide, they
    // start 11 from the left of the 40-point square.
    const ImVec2 ts = f->CalcTextSizeA(f->FontSize, 1000, 0, initials.c_str());
    painter->AddText(f, f->FontSize, {centre.x - ts.x / 2, centre.y - ts.y / 2}, draw_colour(palette::kAccent),
                     initials.c_str());
    avatar_mark.reset();
    ImGui::SameLine(0, 12);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
    label(name, Family::medium, 14.5f, palette::kTitle, false);
    label(s.helper.email, Family::proportional, 13.0f, palette::kBody, false);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
  });
  label(c.view_only ? "They will see your screen." : "They will see your screen and use your mouse and keyboard.",
        Family::proportional, 14.0f, palette::kText);
  frame_block(12, 9, 9, {20, 11, 10, 20}, {71, 38, 36, 71}, 10, [&](float) {
    label("Only allow someone you know and trust.", Family::proportional, 13.5f, palette::kError);
  });
  push_to_bottom(42);
  // Escape has the same effect as the left button here: escape_command gives DeclineConnect for
  // this screen.
  if (auto row = button_row("Decline", CommandKind::DeclineConnect, "Allow", CommandKind::AllowConnect, true)) {
    pending = row;
  }
}

void draw_connecting(const screen::Connecting& s, Pending& pending) {
  busy_screen("Connecting to " + isolated(shown_person(s.helper)) + "\u2026");
  push_to_bottom(40);
  if (text_button("Stop")) pending = cmd(CommandKind::Stop);
}

void draw_ended(const screen::Ended& s, Pending& pending) {
  screen_title("Session over");
  body_text(s.reason);
  push_to_bottom(42);
  if (accent_button("Share again")) pending = cmd(CommandKind::Share);
}

// --- connect and sign-in -----------------------------------------------------

void draw_connect_signed_out(const screen::ConnectSignedOut& s, Pending& pending) {
  screen_title("Connect to a computer");
  body_text("Sign in to reach your own computers, or to help someone with the code their tolvexan shows.");
  if (s.error) bounded_error_text(*s.error);
  // Room for both buttons below, one under the other.
  push_to_bottom(90);
  if (accent_button("Sign in")) pending = cmd(CommandKind::SignIn);
  if (text_button("Back")) pending = cmd(CommandKind::Back);
}

// Shared by the two screens that wait for an approval elsewhere, linking this computer and signing
// in. They differ in the title alone, and both are called off with CancelLink.
void approval_screen(std::string_view title, const std::string& code, const std::string& url, Pending& pending) {
  screen_title(title);
  body_text("On any device, open this page, signed in, and approve the code:");
  space(4);
  highlighted_card([&](float width) {
    centred_label(proto::format_link_code(code), Family::monospace, 30.0f, palette::kTitle, width, 1.5f);
    space(2);
    // highlighted_card sets no wrap position, as frame_block does, so the address gets one here at
    // the column's right end.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    centred_label(url, Family::proportional, 11.5f, palette::kBody, width);
    ImGui::PopTextWrapPos();
    centred_small_button("Open in browser", width, pending, CommandKind::OpenInBrowser);
  });
  space(4);
  spinner_with_text("Waiting for approval\u2026");
  push_to_bottom(40);
  if (text_button("Cancel")) pending = cmd(CommandKind::CancelLink);
}

// One computer: the dot, the name, "{os} · {state}" and the "shared" tag in
// columns of their own, and its Connect at the right end. A name too long
// for the room left beside the others is shortened with "…" (its whole
// text as the tooltip); when even that room is small, the name keeps half
// the row and the line after it is shortened instead.
void computer_row(const Device& d, std::size_t index, Pending& pending) {
  // Each row has a button labelled "Connect"; the row's index in the id stack keeps their ids
  // apart. The id thus belongs to the place in the list, not to the computer.
  ImGui::PushID(static_cast<int>(index));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({at.x, at.y + 9});
  status_dot(d.online ? palette::kAccent : palette::kMuted);
  constexpr float kGap = 8;
  const float left = at.x + 20;
  // The text's right limit, 10 points clear of the button.
  const float right = right_edge() - small_button_width("Connect") - 10;
  const float room = std::max(0.0f, right - left);
  const std::string state = fmt::format("{} \u00B7 {}", d.os, d.online ? "online" : "offline");
  // Includes the gap before the tag, so that it is simply zero for a computer that is not shared.
  const float tag = d.shared_by ? kGap + text_width("shared", Family::proportional, 12.0f) : 0.0f;
  const float state_width = text_width(state, Family::proportional, 12.0f);
  // The first term is what state and tag leave over, the second the least the name keeps. With a
  // room of 300, a state of 80 and no tag, the name gets 212. With a room of 140, a state of 100
  // and a tag of 40, the first term is -8, so the name keeps half, 70, and the state is cut.
  const float name_room = std::max(room - kGap - state_width - tag, std::min(room / 2, room - kGap - tag));
  float x = left;
  // Moves `x` on by the width really drawn, not by the room allowed, so that a short name has its
  // state right beside it. It takes that from the last item, which must still be the label. A
  // negative width, when there is no room left, counts as zero.
  auto text_at = [&](const std::string& text, Family family, float size, Rgba colour, float dy, float width) {
    ImGui::SetCursorScreenPos({x, at.y + dy});
    cut_label(text, family, size, colour, std::max(0.0f, width));
    x = ImGui::GetItemRectMax().x + kGap;
  };
  ImGui::PushClipRect({left, at.y}, {right, at.y + 30}, true);
  text_at(d.name, Family::medium, 14.0f, d.online ? palette::kTitle : palette::kBody, 6, name_room);
  text_at(state, Family::proportional, 12.0f, palette::kMuted, 8, right - x - tag);
  if (d.shared_by) {
    text_at("shared", Family::proportional, 12.0f, palette::kBody, 8, right - x);
    if (ImGui::IsItemHovered()) {
      const std::string who = d.shared_by->name.empty() ? d.shared_by->email : d.shared_by->name;
      // The name is passed as an argument, never as the format itself, so a percent sign in it is
      // shown as it is.
      ImGui::SetTooltip("Shared with you by %s: ask them for its PIN.", who.c_str());
    }
  }
  // Ended before the button, which lies to the right of this clip and would otherwise be cut away.
  ImGui::PopClipRect();
  // The index refers to the device list as drawn in this frame, so it must be looked up in that
  // same list. An offline computer's button is passed as disabled.
  if (right_small_button("Connect", d.online, at.y + 1)) pending = WindowCommand{CommandKind::ConnectTo, false, index};
  end_row(at.x, at.y, 30);
  ImGui::PopID();
}

void draw_connect(screen::Connect& s, Pending& pending) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 7});
  const ImVec2 line_at = ImGui::GetCursorScreenPos();
  // right_small_button puts the cursor back, so the heading group still starts at the left, on the
  // same height.
  if (right_small_button("Sign out", true, line_at.y + 6)) pending = cmd(CommandKind::SignOut);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 1});
  label("Your computers", Family::display, 19.0f, palette::kTitle, false);
  label("Signed in as " + s.account, Family::proportional, 12.5f, palette::kBody, false);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  frame_block(12, 6, 6, palette::kField, kFrameStroke, 10, [&](float inner) {
    // No list at all and an empty list are different states: the first shows the spinner, the
    // second says that there are no computers yet.
    if (!s.device_list) {
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (inner - 16) / 2);
      spinner(16.0f, palette::kAccent);
    } else if (s.device_list->empty()) {
      label("None yet. Turn on Remote access on a computer to add it here.", Family::proportional, 13.0f,
            palette::kBody);
    } else {
      // A row is 30 high plus the spacing of 7: three come to 111 and fit, four would be 148 and
      // are held to 118, so the list scrolls and part of the fourth row shows.
      const float rows_height = (30.0f + ImGui::GetStyle().ItemSpacing.y) * static_cast<float>(s.device_list->size());
      ImGui::BeginChild("computers", {inner, std::min(rows_height, 118.0f)}, false);
      const float outer_right = g_frame_right;
      // Inside the child the right edge is its own content region, which a scrollbar makes
      // narrower. With the frame's edge the Connect buttons would end up under the scrollbar.
      g_frame_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
      for (std::size_t i = 0; i < s.device_list->size(); ++i) {
        if (i > 0) {
          const ImVec2 at = ImGui::GetCursorScreenPos();
          // Painted into the gap between rows instead of using divider(), whose item would add
          // height that rows_height doesn't count.
          ImGui::GetWindowDrawList()->AddLine({at.x, at.y - 1}, {at.x + inner, at.y - 1}, draw_colour(kFrameStroke));
        }
        computer_row((*s.device_list)[i], i, pending);
      }
      g_frame_right = outer_right;
      // Called whatever BeginChild returned, as the toolkit requires.
      ImGui::EndChild();
    }
  });
  space(8);
  label("Help someone", Family::display, 17.0f, palette::kTitle, false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 5});
  label("Their code", Family::proportional, 12.5f, palette::kBody, false);
  // Leaves 92 for the Connect button and 8 for the spacing before it.
  const float width = ImGui::GetContentRegionAvail().x - 100;
  take_keyboard_when_free();
  const auto field = text_field("##their-code", s.code, "1234 5678 9012", false, true, width);
  // Return counts in either form, reported by the field as entered or seen as the key that made it
  // lose the keyboard. Should both hold in one frame, the command is still sent once, since
  // `pending` holds a single one.
  if (field.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) pending = cmd(CommandKind::ConnectCode);
  if (field.entered) pending = cmd(CommandKind::ConnectCode);
  ImGui::SameLine();
  ImGui::PushFont(font(Family::medium, 13.5f));
  const ControlMark connect_mark("Connect", true);
  if (ImGui::Button("Connect", {92, 38})) pending = cmd(CommandKind::ConnectCode);
  hand_over_last_item();
  if (focus_stop(ImGui::GetStyle().FrameRounding)) pending = cmd(CommandKind::ConnectCode);
  ImGui::PopFont();
  if (s.error) bounded_label(*s.error, Family::proportional, 12.5f, palette::kBody, 3);
  ImGui::PopStyleVar();
  push_to_bottom(40);
  if (text_button("Back")) pending = cmd(CommandKind::Back);
  ImGui::PopStyleVar();
}

// --- remote access -------------------------------------------------------------

void draw_remote_off(screen::RemoteOff& s, Pending& pending) {
  screen_title("Reach this computer from anywhere");
  body_text(
      "Add it to your account, then connect from the browser with a PIN, with nobody here. While you are "
      "connected, a banner on this screen says so and has Disconnect.");
  space(6);
  // Two equal columns with 12 between them: 412 available gives 200 each.
  const float w = (ImGui::GetContentRegionAvail().x - 12) * 0.5f;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {12, 5});
  const ImVec2 top = ImGui::GetCursorPos();
  ImGui::BeginGroup();
  label("PIN (6 to 12 digits)", Family::proportional, 12.5f, palette::kBody, false);
  // The id is worked out from the id stack, so this has to be called at the same level as the
  // field itself; a PushID between the two would make it wait for a field that never comes.
  take_keyboard_when_shown(ImGui::GetID("##pin"));
  // Return in the first field moves on instead of sending the form. The focus goes by the drawing
  // order of the last frame, so the second PIN field has to remain the next control drawn.
  if (text_field("##pin", s.pin, "", true, true, w).entered) focus_next();
  ImGui::EndGroup();
  // Placed by hand rather than on the same line, so that the caption is not
  // lowered to the first column's entry.
  ImGui::SetCursorPos({top.x + w + 12, top.y});
  ImGui::BeginGroup();
  label("The same PIN again", Family::proportional, 12.5f, palette::kBody, false);
  const bool submitted = text_field("##pin-again", s.pin_again, "", true, true, w).entered;
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  if (s.error) bounded_error_text(*s.error);
  push_to_bottom(42);
  // Set before the button row is drawn, so that a button pressed in the same frame replaces it.
  if (submitted) pending = cmd(CommandKind::TurnOn);
  if (auto row = button_row("Back", CommandKind::Back, "Turn on", CommandKind::TurnOn, true)) pending = row;
}

// Takes a whole command rather than its kind, because the virtual monitor rows differ only in the
// flag. The text is not shortened, so it has to be brief enough to leave the button its room.
void setting_row(std::string_view text, const char* button, WindowCommand command, Pending& pending) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({at.x, at.y + 6});
  label(text, Family::proportional, 12.5f, palette::kBody, false);
  if (right_small_button(button, true, at.y)) pending = command;
  end_row(at.x, at.y, 28);
}

void draw_remote_on(screen::RemoteOn& s, Pending& pending) {
  screen_title("Remote access is on");
  body_text("\u201C" + isolated(s.name) + "\u201D is one of " + isolated(s.owner) +
            "'s computers: connect to it from the tolvexan page with its PIN.");
  frame_block(12, 8, 8, palette::kField, kFrameStroke, 10, [&](float) {
    // Decides which rows follow. With a service there are the lock screen row and, for two of the
    // setups, a monitor row; without one there is just the offer to reach the lock screen.
    const bool service = s.service != ServiceSetup::NoService;
    status_dot(s.running ? palette::kAccent : palette::kError);
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
    // Started by hand in a terminal, it runs without a login task.
    const char* running = service            ? "Running as a service"
                          : s.starts_at_login ? "Running, and starts at login"
                                              : "Running, but doesn't start at login";
    label(s.running ? running : "Not running now", Family::medium, 13.5f, palette::kTitle, false);
    if (service) {
      divider();
      setting_row("The lock screen can be reached too", "Stop\u2026", cmd(CommandKind::ServiceOff), pending);
      if (s.service == ServiceSetup::VirtualMonitorNever) {
        divider();
        // The flag says whether a virtual monitor is wanted: true here, false in the row that
        // turns it off.
        setting_row("Without a monitor: nothing to see", "Add one\u2026",
                    WindowCommand{CommandKind::SetVirtualMonitor, true, 0}, pending);
      } else if (s.service == ServiceSetup::VirtualMonitorAuto) {
        divider();
        setting_row("Without a monitor: a virtual one", "Never\u2026",
                    WindowCommand{CommandKind::SetVirtualMonitor, false, 0}, pending);
      }
    } else {
      divider();
      setting_row("The lock screen can't be reached yet", "Reach it too\u2026", cmd(CommandKind::ServiceOn), pending);
    }
    divider();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos({at.x, at.y + 10});
    label("Name", Family::proportional, 12.5f, palette::kBody, false);
    const float name_x = ImGui::GetItemRectMax().x + 12;
    if (!s.name_edit) {
      // The name takes what Rename leaves, shortened with "…".
      ImGui::SetCursorScreenPos({name_x, at.y + 9});
      cut_label(s.name, Family::medium, 13.5f, palette::kTitle, right_edge() - small_button_width("Rename") - 10 - name_x);
      if (right_small_button("Rename", true, at.y + 4)) pending = cmd(CommandKind::Rename);
    } else {
      const float save_w = small_button_width("Save"), cancel_w = small_button_width("Cancel");
      // The 16 is two gaps of 8, before Cancel and before Save. With the right edge at 400, name_x
      // at 60, Save 50 wide and Cancel 60, the field is 214 wide and ends at 274; Cancel runs from
      // 282 to 342 and Save from 350 to 400.
      const float field_width = right_edge() - name_x - save_w - cancel_w - 16;
      ImGui::SetCursorScreenPos({name_x, at.y + 1});
      take_keyboard_when_free();
      const auto field = text_field("##name", *s.name_edit, "", false, false, field_width);
      const ImVec2 back = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos({right_edge() - save_w - 8 - cancel_w, at.y + 4});
      if (small_button("Cancel", true)) pending = cmd(CommandKind::CancelRename);
      ImGui::SetCursorScreenPos(back);
      if (right_small_button("Save", true, at.y + 4)) pending = cmd(CommandKind::SaveName);
      // Checked after the buttons, so a key replaces a button's command in the same frame. Return
      // is tested first and wins over Escape.
      if (field.entered || (field.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false))) {
        pending = cmd(CommandKind::SaveName);
      } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        pending = cmd(CommandKind::CancelRename);
      }
    }
    // The same height with and without the edit field, so the frame doesn't jump when a rename
    // starts or ends.
    end_row(at.x, at.y, 36);
  });
  if (s.note) bounded_label(*s.note, Family::proportional, 12.5f, palette::kBody, 3);
  // The extra 50 is for the Start button, which is drawn only while remote access is not running.
  push_to_bottom(s.running ? kRowButtonHeight : kRowButtonHeight + 50);
  // The order of the condition matters: accent_button draws as it is called, so `!s.running` has
  // to come first to keep the button off the screen.
  if (!s.running && accent_button(s.starts_at_login ? "Start again" : "Start at login")) {
    pending = cmd(CommandKind::StartAtLogin);
  }
  if (auto row = button_row("Back", CommandKind::Back, "Turn off", CommandKind::TurnOff, false)) pending = row;
}

// --- the frame and the banner ----------------------------------------------------

// What Escape does on a screen: what its Cancel, Stop, Decline or Back
// does. Renaming, Escape calls the rename off (the screen's own).
std::optional<CommandKind> escape_command(const Screen& screen) {
  // Screens not named here, such as Start, Starting, Ended and RemoteBusy, give nothing, and
  // Escape does nothing on them. A new screen that can be left or called off needs its own case.
  return std::visit(
      [](const auto& s) -> std::optional<CommandKind> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, screen::Code> || std::is_same_v<S, screen::Connecting>) return CommandKind::Stop;
        else if constexpr (std::is_same_v<S, screen::Asking>) return CommandKind::DeclineConnect;
        else if constexpr (std::is_same_v<S, screen::RemoteLinking> || std::is_same_v<S, screen::SignInLinking>)
          return CommandKind::CancelLink;
        else if constexpr (std::is_same_v<S, screen::RemoteOff> || std::is_same_v<S, screen::ConnectSignedOut> ||
                           std::is_same_v<S, screen::Connect>)
          return CommandKind::Back;
        else if constexpr (std::is_same_v<S, screen::RemoteOn>) {
          // While a name is being edited, draw_remote_on reads the key itself and sends
          // CancelRename.
          if (!s.name_edit) return CommandKind::Back;
          return std::nullopt;
        } else return std::nullopt;
      },
      screen);
}

// Draws all screens but the two live ones, which get the banner instead; since Escape is asked for
// here, it sends no command while the banner is up.
void draw_screen_view(Screen& screen, const ViewContext& c, Pending& pending) {
  // Before the controls, so that one clicked in the same frame wins.
  if (escape_pressed()) {
    if (auto kind = escape_command(screen)) pending = cmd(*kind);
  }
  // The spacing that the screens start from. space() and push_to_bottom read it from the style, so
  // their results follow any change to it.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 8});
  const bool home = is<screen::Start>(screen);
  app_icon_heading(home ? std::optional<std::string_view>(c.version_text) : std::nullopt);
  space(12);
  // The screen is passed on as non-const because some of the drawing functions let a field edit
  // its text. The chain has no final else: a screen type without a branch compiles and shows the
  // heading alone.
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, screen::Start>) draw_start(s, c, pending);
        else if constexpr (std::is_same_v<S, screen::Starting>) busy_screen("Getting a code\u2026");
        else if constexpr (std::is_same_v<S, screen::Code>) draw_code(s, c, pending);
        else if constexpr (std::is_same_v<S, screen::Asking>) draw_asking(s, c, pending);
        else if constexpr (std::is_same_v<S, screen::Connecting>) draw_connecting(s, pending);
        else if constexpr (std::is_same_v<S, screen::Ended>) draw_ended(s, pending);
        else if constexpr (std::is_same_v<S, screen::RemoteOff>) draw_remote_off(s, pending);
        else if constexpr (std::is_same_v<S, screen::RemoteLinking>)
          approval_screen("Add this computer to your account", s.code, s.url, pending);
        else if constexpr (std::is_same_v<S, screen::RemoteBusy>) busy_screen(s.text);
        else if constexpr (std::is_same_v<S, screen::ConnectSignedOut>) draw_connect_signed_out(s, pending);
        else if constexpr (std::is_same_v<S, screen::SignInLinking>)
          approval_screen("Approve the sign-in", s.code, s.url, pending);
        else if constexpr (std::is_same_v<S, screen::Connect>) draw_connect(s, pending);
        else if constexpr (std::is_same_v<S, screen::RemoteOn>) draw_remote_on(s, pending);
      },
      screen);
  ImGui::PopStyleVar();
}

// The strip inside `inner` (screen coordinates): the dot, the text, and the
// button at the right end.
void draw_banner(const Screen& screen, const ViewContext& c, Rect inner, Pending& pending) {
  // The helper's name and what they are doing: the name is shortened so
  // that the words that say what goes on always show.
  std::string name, sentence;
  // The null button and the Stop kind are starting values; the two live screens fill in what
  // differs, and any other screen returns before they are used.
  const char* button = nullptr;
  CommandKind kind = CommandKind::Stop;
  if (const auto* live = std::get_if<screen::Live>(&screen)) {
    name = shown_person(live->helper);
    sentence = std::string(" ") + (c.view_only ? "can see this computer" : "can see and control this computer");
    button = "Stop sharing";
  } else if (const auto* remote = std::get_if<screen::RemoteLive>(&screen)) {
    name = shown_person(remote->helper);
    sentence = " is connected to this computer";
    button = "Disconnect";
    kind = CommandKind::Disconnect;
  } else {
    return;
  }
  const float middle = (inner.min.y + inner.max.y) / 2;
  ImGui::SetCursorScreenPos({inner.min.x, middle - 6});
  status_dot(palette::kError);
  ImFont* f = font(Family::medium, 14.0f);
  const float text_x = inner.min.x + 12 + 10;
  // 130 is the width given to the button at the end, so the two must change together.
  const float button_x = inner.max.x - 130;
  const float room = button_x - 10 - text_x;
  // The sentence is measured first and the name gets the rest. For a strip from 0 to 500 the text
  // runs from 22 to 360, a room of 338; a sentence 250 wide leaves 88 for the name.
  const std::string text =
      isolated(fit_text(name, Family::medium, 14.0f, room - text_width(sentence, Family::medium, 14.0f))) + sentence;
  std::optional<ControlMark> text_mark(std::in_place, text);
  // Cuts off what still spills over when the sentence alone is wider than the room, so that it
  // can't run under the button.
  ImGui::GetWindowDrawList()->PushClipRect({text_x, inner.min.y}, {button_x - 10, inner.max.y}, true);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, {text_x, middle - f->FontSize / 2}, draw_colour(palette::kTitle),
                                      text.data(), text.data() + text.size());
  ImGui::GetWindowDrawList()->PopClipRect();
  text_mark.reset();
  ImGui::SetCursorScreenPos({button_x, middle - 18});
  if (paint_big_button(button, 130, 36, true)) pending = cmd(kind);
}

}  // namespace

std::optional<WindowCommand> draw_window_body(Screen& screen, const ViewContext& context, void (*start_move)(void*),
                                              void* move_data) {
  // Stays empty when nothing is pressed, and the caller then gets no command.
  Pending pending;
  begin_keyboard_frame();
  // Has to come before the fields are drawn, since a field takes up a waiting request as it is
  // drawn.
  keep_press_for_its_control();
  const ImVec2 origin = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  paint_background_gradient(ImGui::GetWindowDrawList(), Rect{{origin.x, origin.y}, {origin.x + size.x, origin.y + size.y}});
  const bool banner = is<screen::Live>(screen) || is<screen::RemoteLive>(screen);
  if (banner) {
    draw_banner(screen, context, Rect{{origin.x + 16, origin.y + 8}, {origin.x + size.x - 16, origin.y + size.y - 8}},
                pending);
    // The whole strip is the drag area, drawn after the button so that a
    // press on the button is the button's alone: it moves nothing and can
    // be called off by moving away before the release.
    ImGui::SetCursorScreenPos(origin);
    ImGui::InvisibleButton("banner-drag", size);
    // True only in the frame in which the press begins, so start_move is called once per press. A
    // null start_move leaves the strip unmovable, and move_data is handed on untouched.
    if (ImGui::IsItemActivated() && start_move != nullptr) start_move(move_data);
  } else {
    ImGui::SetCursorScreenPos({origin.x + 28, origin.y + 22});
    // 28 points of margin on either side, 22 above and 24 below.
    ImGui::BeginChild("screen", {size.x - 56, size.y - 46}, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    draw_screen_view(screen, context, pending);
    ImGui::EndChild();
  }
  return pending;
}

}  // namespace tolvexan::desktop::ui::main_window
