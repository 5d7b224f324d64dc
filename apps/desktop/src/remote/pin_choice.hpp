// remote/: remote access to this computer. The `remote` command
// (remote_commands), the PIN that guards it (pin_choice, with its read
// without echo in pin_console), its files (remote_settings), the session
// loop (remote_session), `remote status` (remote_status), moving it into the
// service and out (remote_service), and `remote run`'s icon: of its own
// (remote_tray) or showing the service's remote access (service_tray).
//
// Choosing the PIN that guards remote access, at the console or from piped
// input. Only a key made from it is ever stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::desktop {

inline constexpr std::size_t kPinMinDigits = 6;
inline constexpr std::size_t kPinMaxDigits = 12;

// 6 to 12 bytes, each an ASCII digit.
bool is_valid_pin(std::string_view pin);

// One line: at a terminal without echo (the prompt on /dev/tty); from a pipe
// or a file with the prompt on standard output, trimmed ("no PIN given" at
// the end of the input).
Result<std::string> read_pin_line(std::string_view prompt);

using PinLineReader = std::function<Result<std::string>(std::string_view prompt)>;

// Up to three tries of a PIN and its confirmation; "no PIN chosen" after
// the third. Messages go to standard output.
Result<std::string> choose_pin(const PinLineReader& read = read_pin_line);

}  // namespace tolvexan::desktop
