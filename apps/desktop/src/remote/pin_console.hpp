// One line typed at a terminal without echo, for secrets such as the PIN:
// the terminal is switched to raw input for the read and put back after it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::desktop {

// Writes `prompt` to `out`, then reads one line from the terminal `in`,
// echoing nothing. Enter ends it (and writes a line end to `out`);
// Backspace and Delete remove the last character, Ctrl+U the whole line,
// Ctrl+W the last word; escape sequences and other control characters are
// dropped. Ctrl+C writes a line end, puts the terminal back, raises SIGINT
// for the process (its usual Ctrl+C handling applies) and fails with
// "interrupted"; Ctrl+D on an empty line, or the terminal going away, fails
// with "unexpected end of file". The line comes back as typed, untrimmed.
Result<std::string> read_secret_line(int in, int out, std::string_view prompt);

}  // namespace tolvexan::desktop
