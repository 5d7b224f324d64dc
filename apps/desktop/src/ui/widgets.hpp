// The small set of widgets that the windows are built from. Each lays
// itself out where the current layout puts the next item, draws in the
// theme's fonts and colours, and says at once what happened this frame.
#pragma once

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/palette.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {

// What the windows drew in a frame, control by control, for the tests that
// read a frame back and look for controls drawn over each other. Null (and
// nothing noted) unless a test sets it.
struct DrawnControl {
  std::string what;  // its label, or what it is
  const ImDrawList* list = nullptr;
  int vertex_begin = 0, vertex_end = 0;  // its vertices in the list
  bool clickable = false;
  // A control's place as laid out (whether drawn or clipped away) and the
  // clip rectangle it was drawn in, as (left, top, right, bottom).
  ImVec4 place{0, 0, 0, 0}, clip{0, 0, 0, 0};
};
struct DrawnControls {
  std::vector<DrawnControl> controls;
};
extern DrawnControls* g_drawn_controls;

// Notes the vertices that one control adds to the current window's list
// between its making and its end.
class ControlMark {
 public:
  explicit ControlMark(std::string_view what, bool clickable = false);
  ~ControlMark();
  ControlMark(const ControlMark&) = delete;
  ControlMark& operator=(const ControlMark&) = delete;

 private:
  std::string what_;
  ImDrawList* list_ = nullptr;
  int begin_ = 0;
  bool clickable_ = false;
};

// The pointing hand while the pointer is over the item just drawn, as over
// every control of the windows.
void hand_over_last_item();

// Begins a toolkit window `id` that fills the whole viewport, without
// decoration, padding, border or background: a window's body. End it with
// ImGui::End().
void begin_whole_window(const char* id);

// One label in a font, a colour and wrapping at the available width.
void label(std::string_view text, Family family, float size, Rgba colour, bool wrap = true, float spacing = 0.0f);

// `text` as it fits on one line in `width` points in that font: whole, or
// shortened with "…" (fit_to_width).
std::string fit_text(std::string_view text, Family family, float size, float width);
// A label cut to one line in `width` with "…", its whole text as the
// tooltip while the pointer rests on it.
void cut_label(std::string_view text, Family family, float size, Rgba colour, float width);
// A label wrapping at the available width over at most `lines` lines; a
// longer text is shortened with "…" and shows whole as the tooltip.
void bounded_label(std::string_view text, Family family, float size, Rgba colour, int lines, float spacing = 0.0f);

void screen_title(std::string_view text);  // 23 pt display, #E9F7FB
void body_text(std::string_view text);     // 13.5 pt, #7C8C99
void note_text(std::string_view text);     // 12.5 pt, #7C8C99
void error_text(std::string_view text);    // 13 pt, #FF8A80
// An error of any length in a bounded room: at most three lines, the whole
// text as the tooltip.
void bounded_error_text(std::string_view text);

// The painted big button as wide as the available width and 42 points high.
bool accent_button(const char* text);
// A plain button as wide as the available width, at least 40 points high.
bool text_button(const char* text);
// A button with a 12.5 pt medium label, at least 28 points high, radius 8.
// `id`, when given, names the button instead of its text, so that a button
// whose words change keeps the keyboard's focus.
bool small_button(const char* text, bool enabled, const char* id = nullptr);
// The painter of accent_button and of the danger button.
bool paint_big_button(const char* text, float width, float height, bool danger);

struct FieldResponse {
  bool changed = false;
  bool entered = false;     // Enter ended the edit this frame
  bool lost_focus = false;  // the field gave up the keyboard this frame
  bool has_focus = false;
};
// A single-line entry editing `text`; `hint` shows while it is empty.
FieldResponse text_field(const char* id, std::string& text, const char* hint, bool password, bool large,
                         float width);

// A 12 x 12 point dot with a soft halo.
void status_dot(Rgba colour);

// The toolkit has no spinner: an arc turning once a second, `size` points wide.
void spinner(float size, Rgba colour);

// A spinner 26 points wide, 8 points of space, then the text at 14 points,
// on one line in `max_width` (the available width when 0), shortened with
// "…" when it is longer.
void status_message_body(bool spinner_shown, std::string_view text, float max_width = 0.0f);

// The app icon at 22 x 22 points and "TOLVEXAN"; with `text`, that text at
// the row's right end.
void app_icon_heading(std::optional<std::string_view> text);

// A card's background: the polygon filled as a fan from its bounding box's
// centre, coloured by height through `stops`, and a 1-point outline
// coloured per point by `outline` (gradient_colour_at over the stops when
// null).
using OutlineColour = Rgba (*)(Rect, Point);
void card_frame(ImDrawList* painter, std::span<const ImVec2> polygon, std::span<const GradientStop> stops,
                OutlineColour outline = nullptr);

}  // namespace tolvexan::desktop::ui
