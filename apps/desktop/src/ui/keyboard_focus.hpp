// The keyboard's way through a window's controls. Tab and Shift+Tab move
// the focus from control to control in the order that they are drawn (each
// screen draws in reading order), the control that has it is ringed, and
// Return or Space presses a button that has it, as a click would. A text
// field that gets the focus takes the keyboard. The toolkit's own tabbing,
// which knows text fields only, is kept out so that one order holds.
//
// The focus is shown only once the keyboard moved it: a click takes it to
// the control clicked and hides the ring again.
#pragma once

#include <imgui.h>

namespace tolvexan::desktop::ui {

// At the start of a window's frame, before its controls: reads the keys of
// the frame. Each control calls it too, so that a window that forgets it
// still works; a second call in one frame does nothing. `focus_first`: the
// focus goes to the first control, ringed, before the frame's keys act (as
// the first Tab would take it there).
void begin_keyboard_frame(bool focus_first = false);

// After a button (the toolkit's last item): it takes its place in the
// order, is ringed when it has the focus, and the result is whether the
// keyboard pressed it this frame. `rounding` is its corners' radius.
bool focus_stop(float rounding, bool enabled = true);

// The same for a control that is not the toolkit's last item (one whose
// drawing opens a window of its own, such as a list): its id and where it
// lies, given before it is drawn.
bool focus_stop_at(ImGuiID id, ImVec2 min, ImVec2 max, float rounding, bool enabled = true);

// Before a text field with that id: asks the toolkit to give it the
// keyboard when the focus came to it. After it, field_stop places it in the
// order.
// A field that comes back after its own Return or Escape (its input
// refused, or nothing to call off) takes the keyboard back.
void before_field(ImGuiID id);
void field_stop(float rounding);

// Before the first field of a form: it takes the keyboard in the frame its
// screen opens (while no pointer button is down and nothing else has it).
void take_keyboard_when_shown(ImGuiID id);

// Escape was pressed this frame.
bool escape_pressed();

// The focus moves on to the next control, as Tab would (Return in a field
// that is not the last of its form).
void focus_next();

// The focus leaves every control.
void focus_clear();

// The keyboard put the focus on a control, which has it still.
bool keyboard_focus_held();

// Between frames: a text field is to take the keyboard and has not got it
// yet (the toolkit gives it a frame or two after it is asked); keys and
// characters handed on now would reach no field. False again once the
// field has it, or a few frames on when it does not take it.
bool keyboard_coming();

}  // namespace tolvexan::desktop::ui
