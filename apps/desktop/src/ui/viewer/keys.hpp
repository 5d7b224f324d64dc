// The helper's keys as KeyboardEvent code names: the window's raw key codes
// or the toolkit's keys and modifier state, the keys held down, and the
// Ctrl/Cmd swap for a Mac on the other side.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/control.hpp"

namespace tolvexan::desktop::ui::viewer {

enum class KeySwapMode : std::uint8_t { none = 0, macos = 2 };

struct KeyState {
  // Code name of each key down, as the source gave it -> the name sent for
  // its press. Every name is a static text.
  std::unordered_map<std::string_view, std::string_view> held_keys;
  KeySwapMode swap_mode = KeySwapMode::none;
};

// The toolkit's modifier flags, in its order; no left or right.
struct Modifiers {
  bool alt = false, ctrl = false, shift = false, command = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The code name of one of the toolkit's (GLFW's) keys, or nothing.
std::optional<std::string_view> toolkit_key_code_name(int key);

// (code name, down) for each flag that changed: shift, ctrl, alt, command.
std::vector<std::pair<std::string_view, bool>> modifier_key_events(Modifiers previous, Modifiers current);

// The Key messages for one press or release, keeping `state` up to date.
std::vector<proto::Control> apply_held_keys(KeyState& state, std::string_view code, bool down);

// The held modifier keys that `now`, the modifiers that the window system
// holds as an event comes, says are up: let go while the keyboard was
// elsewhere (an Alt+Tab that the window manager took).
std::vector<std::string_view> held_modifiers_up(const std::unordered_map<std::string_view, std::string_view>& held,
                                                Modifiers now);

// The held code names that are not modifiers (CapsLock counts as one).
std::vector<std::string_view> held_non_modifier_keys(const std::unordered_map<std::string_view, std::string_view>& held);

// The code name of an X key code (the evdev code plus 8), through the key
// table's Linux column; nothing for a key without a row.
std::optional<std::string_view> x11_key_code_name(int x_keycode);

}  // namespace tolvexan::desktop::ui::viewer
