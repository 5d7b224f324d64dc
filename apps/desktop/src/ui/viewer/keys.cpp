/*
 * Turns key input from GLFW or X11 into KeyboardEvent code names and those into Key messages for
 * the other side. The lookup functions give static names, which KeyState can therefore hold as
 * views without owning them. apply_held_keys is the one place here that changes the held keys: a
 * press records the name it sent and the release looks it up, so both carry the same name even
 * when the swap mode changes in between.
 */
#include "desktop/ui/viewer/keys.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>

#include "desktop/ui/modifier_keys.hpp"
#include "host/keys.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr std::string_view kDigits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                        "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
constexpr std::string_view kLetters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                         "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                         "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::string_view kFunctions[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10",
                                           "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

}  // namespace

// The three ranges index their tables directly, which relies on GLFW numbering digits, letters and
// function keys consecutively. Modifier keys, keypad keys and F21 upwards give nothing.
std::optional<std::string_view> toolkit_key_code_name(int key) {
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return kDigits[key - GLFW_KEY_0];
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return kLetters[key - GLFW_KEY_A];
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F20) return kFunctions[key - GLFW_KEY_F1];
  switch (key) {
    case GLFW_KEY_DOWN: return "ArrowDown";
    case GLFW_KEY_LEFT: return "ArrowLeft";
    case GLFW_KEY_RIGHT: return "ArrowRight";
    case GLFW_KEY_UP: return "ArrowUp";
    case GLFW_KEY_ESCAPE: return "Escape";
    case GLFW_KEY_TAB: return "Tab";
    case GLFW_KEY_BACKSPACE: return "Backspace";
    case GLFW_KEY_ENTER: return "Enter";
    case GLFW_KEY_SPACE: return "Space";
    case GLFW_KEY_INSERT: return "Insert";
    case GLFW_KEY_DELETE: return "Delete";
    case GLFW_KEY_HOME: return "Home";
    case GLFW_KEY_END: return "End";
    case GLFW_KEY_PAGE_UP: return "PageUp";
    case GLFW_KEY_PAGE_DOWN: return "PageDown";
    case GLFW_KEY_COMMA: return "Comma";
    case GLFW_KEY_BACKSLASH: return "Backslash";
    case GLFW_KEY_SLASH: return "Slash";
    case GLFW_KEY_LEFT_BRACKET: return "BracketLeft";
    case GLFW_KEY_RIGHT_BRACKET: return "BracketRight";
    case GLFW_KEY_GRAVE_ACCENT: return "Backquote";
    case GLFW_KEY_MINUS: return "Minus";
    case GLFW_KEY_PERIOD: return "Period";
    case GLFW_KEY_EQUAL: return "Equal";
    case GLFW_KEY_SEMICOLON: return "Semicolon";
    case GLFW_KEY_APOSTROPHE: return "Quote";
    default: return std::nullopt;
  }
}

// The flags do not tell the sides apart, so each change is reported as the left key.
std::vector<std::pair<std::string_view, bool>> modifier_key_events(Modifiers previous, Modifiers current) {
  std::vector<std::pair<std::string_view, bool>> out;
  if (previous.shift != current.shift) out.emplace_back("ShiftLeft", current.shift);
  if (previous.ctrl != current.ctrl) out.emplace_back("ControlLeft", current.ctrl);
  if (previous.alt != current.alt) out.emplace_back("AltLeft", current.alt);
  if (previous.command != current.command) out.emplace_back("MetaLeft", current.command);
  return out;
}

// The order is that of the hash map, thus unspecified; a caller that needs a stable order has to
// sort.
std::vector<std::string_view> held_non_modifier_keys(const std::unordered_map<std::string_view, std::string_view>& held) {
  std::vector<std::string_view> out;
  for (const auto& [code, sent] : held) {
    if (code == "CapsLock" || host::is_modifier_code(code)) continue;
    out.push_back(code);
  }
  return out;
}

std::vector<std::string_view> held_modifiers_up(const std::unordered_map<std::string_view, std::string_view>& held,
                                                Modifiers now) {
  const int flags = (now.shift ? GLFW_MOD_SHIFT : 0) | (now.ctrl ? GLFW_MOD_CONTROL : 0) |
                    (now.alt ? GLFW_MOD_ALT : 0) | (now.command ? GLFW_MOD_SUPER : 0);
  std::vector<std::string_view> out;
  for (const auto& m : kModifierKeys) {
    // A flag that is still set says nothing about which side is down, so both keys of that row
    // stay held. With shift up and both shifts recorded, both are returned.
    if ((flags & m.flag) != 0) continue;
    for (std::string_view code : {m.left_code, m.right_code}) {
      if (!code.empty() && held.contains(code)) out.push_back(code);
    }
  }
  return out;
}

// `code` must be a static text, because the map keeps the view beyond this call. A release of a
// key that is not held yields no message of its own.
std::vector<proto::Control> apply_held_keys(KeyState& state, std::string_view code, bool down) {
  std::vector<proto::Control> out;
  if (down) {
    std::string_view name;
    if (auto it = state.held_keys.find(code); it != state.held_keys.end()) {
      name = it->second;  // a repeat: what the first press sent
    } else {
      name = code;
      // In macos mode ControlLeft is recorded and sent as MetaLeft, and its release later sends
      // MetaLeft up. The map's key stays the unswapped code, which is what the release arrives
      // with.
      if (state.swap_mode == KeySwapMode::macos) {
        if (code == "ControlLeft") name = "MetaLeft";
        else if (code == "MetaLeft") name = "ControlLeft";
        else if (code == "MetaRight") name = "ControlRight";
      }
      state.held_keys.emplace(code, name);
    }
    out.push_back(proto::Control::Key{std::string(name), true});
    return out;
  }
  // Releasing the last Meta key first lets go of the ordinary keys, so one whose own release never
  // arrived while Meta was down does not stay pressed on the other side. With MetaLeft, ShiftLeft
  // and KeyC held, releasing MetaLeft sends KeyC up, then MetaLeft up; ShiftLeft stays held. A
  // late release of KeyC finds no entry and sends nothing.
  if (code == "MetaLeft" || code == "MetaRight") {
    const std::string_view other = code == "MetaLeft" ? "MetaRight" : "MetaLeft";
    if (!state.held_keys.contains(other)) {
      auto keys = held_non_modifier_keys(state.held_keys);
      // Sorted so that the messages go out in the same order for the same keys.
      std::sort(keys.begin(), keys.end());
      for (std::string_view key : keys) {
        auto it = state.held_keys.find(key);
        out.push_back(proto::Control::Key{std::string(it->second), false});
        state.held_keys.erase(it);
      }
    }
  }
  if (auto it = state.held_keys.find(code); it != state.held_keys.end()) {
    out.push_back(proto::Control::Key{std::string(it->second), false});
    state.held_keys.erase(it);
  }
  return out;
}

std::optional<std::string_view> x11_key_code_name(int x_keycode) {
  // The bounds keep the code less 8 within 0..0xFFFF, so the cast cannot wrap round to another
  // key. X key code 38, for instance, looks up Linux code 30, the A key.
  if (x_keycode < 8 || x_keycode > 0xFFFF + 8) return std::nullopt;
  const host::KeyCodeEntry* row = host::key_by_linux(static_cast<std::uint16_t>(x_keycode - 8));
  if (row == nullptr) return std::nullopt;
  return row->code;
}

}  // namespace tolvexan::desktop::ui::viewer
