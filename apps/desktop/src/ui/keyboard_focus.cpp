#include "desktop/ui/keyboard_focus.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "desktop/ui/palette.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {
namespace {

struct FocusStop {
  ImGuiID id = 0;
  bool field = false;
};

// One toolkit context's focus (a process may have more than one window).
struct KeyboardFocus {
  int frame = -1;
  std::vector<FocusStop> order;  // the stops of the last frame, in drawing order
  std::vector<FocusStop> drawn;  // those of this frame so far
  ImGuiID focused = 0;
  bool seen = false;        // the focused stop was drawn this frame
  bool ring = false;        // the keyboard put the focus where it is
  bool press = false;       // Return or Space for the focused button, this frame
  bool escape = false;
  ImGuiID field_wanted = 0;  // a field that is to take the keyboard
  bool wanted_blocked = false;  // it can't yet (disabled, a pointer button down)
  ImGuiID field_asked = 0;    // the toolkit was asked to give it the keyboard, which it has not yet
  int wait_from = 0;          // the frame of the last step towards it
};

// The toolkit gives a field the keyboard in the frame after it was asked
// to: a field that has not got it a few frames after the last step towards
// it is taken not to come, and the keys wait no longer.
constexpr int kKeyboardWaitFrames = 3;

std::unordered_map<ImGuiContext*, KeyboardFocus> g_focus;

KeyboardFocus& focus_of_context() { return g_focus[ImGui::GetCurrentContext()]; }

void want_field(KeyboardFocus& f, ImGuiID id) {
  f.field_wanted = id;
  f.wanted_blocked = false;
  f.field_asked = 0;
  f.wait_from = ImGui::GetFrameCount();
}

bool key_pressed_once(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

const FocusStop* focus_stop_of(const KeyboardFocus& f, ImGuiID id) {
  for (const FocusStop& s : f.order)
    if (s.id == id) return &s;
  return nullptr;
}

void move_focus(KeyboardFocus& f, int step) {
  f.ring = true;
  if (f.order.empty()) {
    f.focused = 0;
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(f.order.size());
  const auto at = std::find_if(f.order.begin(), f.order.end(), [&](const FocusStop& s) { return s.id == f.focused; });
  const std::ptrdiff_t i = at == f.order.end() ? (step > 0 ? 0 : n - 1) : ((at - f.order.begin()) + step + n) % n;
  const FocusStop& next = f.order[static_cast<std::size_t>(i)];
  f.focused = next.id;
  // A field that was being edited gives the keyboard up; one that gets the
  // focus takes it.
  if (ImGui::GetActiveID() != 0 && ImGui::GetActiveID() != next.id) ImGui::ClearActiveID();
  want_field(f, next.field ? next.id : 0);
}

void draw_focus_ring(ImVec2 a, ImVec2 b, float rounding) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Around the control, outside it: the surrounding window's clip (a
  // screen's edge runs along its bottom row) must not cut it.
  const ImGuiViewport* view = ImGui::GetMainViewport();
  painter->PushClipRect(view->Pos, {view->Pos.x + view->Size.x, view->Pos.y + view->Size.y}, false);
  constexpr float kOut = 3.0f, kWidth = 2.0f;
  painter->AddRect({a.x - kOut, a.y - kOut}, {b.x + kOut, b.y + kOut}, draw_colour(palette::kAccent),
                   rounding + kOut, 0, kWidth);
  painter->PopClipRect();
}

}  // namespace

void begin_keyboard_frame(bool focus_first) {
  KeyboardFocus& f = focus_of_context();
  const int frame = ImGui::GetFrameCount();
  if (f.frame == frame) return;
  f.frame = frame;
  f.order = std::move(f.drawn);
  f.drawn.clear();
  // A field that was to take the keyboard and was not drawn since (its
  // screen went) asks no more.
  if (f.field_wanted != 0 && focus_stop_of(f, f.field_wanted) == nullptr) f.field_wanted = 0;
  if (f.field_asked != 0 && (focus_stop_of(f, f.field_asked) == nullptr || frame - f.wait_from > kKeyboardWaitFrames))
    f.field_asked = 0;
  // A control that is gone (another screen) takes the focus with it.
  if (!f.seen && f.field_wanted == 0) {
    f.focused = 0;
    f.ring = false;
  }
  f.seen = false;
  f.press = false;
  // Before this frame's keys, which then act from there.
  if (focus_first) {
    f.focused = 0;
    move_focus(f, +1);
  }
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) {
    if (ImGui::IsMouseClicked(b)) f.ring = false;
  }
  f.escape = key_pressed_once(ImGuiKey_Escape);
  if (key_pressed_once(ImGuiKey_Tab) && !io.KeyCtrl && !io.KeyAlt) {
    // The toolkit's own tabbing (from text field to text field) is not
    // carried out: this order is the one.
    ImGui::NavMoveRequestCancel();
    move_focus(f, io.KeyShift ? -1 : +1);
    return;
  }
  if (f.ring && f.focused != 0 && ImGui::GetActiveID() != f.focused &&
      (key_pressed_once(ImGuiKey_Enter) || key_pressed_once(ImGuiKey_KeyPadEnter) || key_pressed_once(ImGuiKey_Space))) {
    const FocusStop* s = focus_stop_of(f, f.focused);
    f.press = s != nullptr && !s->field;
  }
}

bool focus_stop(float rounding, bool enabled) {
  begin_keyboard_frame();
  const ImGuiID id = ImGui::GetItemID();
  if (id != 0 && enabled && ImGui::IsItemActivated()) focus_of_context().focused = id;  // pressed with the pointer
  return focus_stop_at(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rounding, enabled);
}

bool focus_stop_at(ImGuiID id, ImVec2 min, ImVec2 max, float rounding, bool enabled) {
  begin_keyboard_frame();
  KeyboardFocus& f = focus_of_context();
  if (id == 0 || !enabled) return false;
  f.drawn.push_back({id, false});
  if (id != f.focused) return false;
  f.seen = true;
  if (f.ring) draw_focus_ring(min, max, rounding);
  const bool by_key = f.press;
  f.press = false;
  return by_key;
}

void before_field(ImGuiID id) {
  begin_keyboard_frame();
  KeyboardFocus& f = focus_of_context();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // A field that comes (again) starts its edit afresh, all of its text
  // selected when it takes the keyboard, as a field met for the first time
  // is; the toolkit would go on with the cursor and selection of the last
  // edit of a field of the same id (a second rename).
  if (focus_stop_of(f, id) == nullptr && g.InputTextState.ID == id && g.ActiveId != id) g.InputTextState.ID = 0;
  // A disabled field (a PIN waiting for its answer) takes it once it can;
  // none while a pointer button is down, since the toolkit would take that
  // press from the control it is on.
  if (f.field_wanted != id) return;
  f.wanted_blocked = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0 || ImGui::IsAnyMouseDown();
  if (!f.wanted_blocked) {
    ImGui::SetKeyboardFocusHere();
    f.field_wanted = 0;
    f.field_asked = id;
    f.wait_from = ImGui::GetFrameCount();
  }
}

void take_keyboard_when_shown(ImGuiID id) {
  begin_keyboard_frame();
  KeyboardFocus& f = focus_of_context();
  if (focus_stop_of(f, id) == nullptr && !ImGui::IsAnyItemActive() && !ImGui::IsAnyMouseDown())
    want_field(f, id);
}

void field_stop(float rounding) {
  begin_keyboard_frame();
  KeyboardFocus& f = focus_of_context();
  const ImGuiID id = ImGui::GetItemID();
  if (id == 0) return;
  f.drawn.push_back({id, true});
  // A field that gave the keyboard up by its own Return or Escape (its form
  // sent, its edit called off) takes it back in the next frame: when the
  // form stays, its input refused, the field goes on being edited. A field
  // that the focus moves on to, or the next screen, takes it instead.
  if (ImGui::IsItemDeactivated() && id == f.focused &&
      (key_pressed_once(ImGuiKey_Enter) || key_pressed_once(ImGuiKey_KeyPadEnter) || key_pressed_once(ImGuiKey_Escape)))
    want_field(f, id);
  if (ImGui::IsItemActive()) {  // it has the keyboard
    f.focused = id;
    if (f.field_asked == id) f.field_asked = 0;
  }
  if (id != f.focused) return;
  f.seen = true;
  if (f.ring) draw_focus_ring(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rounding);
}

bool escape_pressed() {
  begin_keyboard_frame();
  return focus_of_context().escape;
}

void focus_next() {
  begin_keyboard_frame();
  move_focus(focus_of_context(), +1);
}

void focus_clear() {
  begin_keyboard_frame();
  KeyboardFocus& f = focus_of_context();
  f.focused = 0;
  f.ring = false;
  f.press = false;
  f.field_wanted = 0;
  f.field_asked = 0;
}

bool keyboard_focus_held() {
  begin_keyboard_frame();
  const KeyboardFocus& f = focus_of_context();
  return f.ring && f.focused != 0;
}

bool keyboard_coming() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  const auto at = g_focus.find(context);
  if (context == nullptr || at == g_focus.end()) return false;
  const KeyboardFocus& f = at->second;
  const bool coming = f.field_asked != 0 || (f.field_wanted != 0 && !f.wanted_blocked);
  return coming && ImGui::GetFrameCount() - f.wait_from <= kKeyboardWaitFrames;
}

}  // namespace tolvexan::desktop::ui
