#pragma once
// The modifier keys: for each of the toolkit's (GLFW's) modifier flags, the
// keys on either side, as GLFW's keys and as KeyboardEvent code names.
#include <GLFW/glfw3.h>

#include <string_view>

namespace tolvexan::desktop::ui {

struct ModifierKeys {
  int flag;         // GLFW_MOD_...
  int left, right;  // GLFW_KEY_..., or GLFW_KEY_UNKNOWN
  std::string_view left_code, right_code;  // or empty
};

// The right Alt is AltGr on many keyboards, a modifier of its own that the
// X server does not count as Alt: it has no side here, so a key event that
// comes without Alt held says nothing about it.
inline constexpr ModifierKeys kModifierKeys[] = {
    {GLFW_MOD_SHIFT, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT, "ShiftLeft", "ShiftRight"},
    {GLFW_MOD_CONTROL, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL, "ControlLeft", "ControlRight"},
    {GLFW_MOD_ALT, GLFW_KEY_LEFT_ALT, GLFW_KEY_UNKNOWN, "AltLeft", {}},
    {GLFW_MOD_SUPER, GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER, "MetaLeft", "MetaRight"},
};

}  // namespace tolvexan::desktop::ui
