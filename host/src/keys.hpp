// The key code table: every physical key position that crosses the wire, by
// its KeyboardEvent code name, with the native codes of the three desktop
// systems.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvexan::host {

struct KeyCodeEntry {
  std::string_view code;  // KeyboardEvent code name, case-sensitive
  std::uint16_t mac;      // macOS virtual key code; kNoKeyCode when the key has none
  std::uint16_t windows;  // set-1 scan code, 0xE0xx for extended keys
  std::uint16_t linux;    // Linux input event key code
};

inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
inline constexpr std::size_t kKeyCodeCount = 121;

extern const std::array<KeyCodeEntry, kKeyCodeCount> KEY_CODES;

// The row whose code equals `name` byte for byte.
const KeyCodeEntry* key_by_code(std::string_view name);
// The row whose Windows scan code equals `scan` (0xE0xx for extended keys).
const KeyCodeEntry* key_by_windows_scan(std::uint16_t scan);
// The row whose Linux input event code equals `code`.
const KeyCodeEntry* key_by_linux(std::uint16_t code);

// The eight Shift, Control, Alt and Meta keys of either side (not CapsLock).
bool is_modifier_code(std::string_view name);

}  // namespace tolvexan::host
