// shell/: the `shell` command, and nothing else.
//
// The `shell` command: a terminal on one of the account's computers, joined
// to this console. What is typed goes to the remote terminal, what it writes
// comes out on standard output, and the command ends with its exit code.
// The connection is an ordinary viewer session in terminal mode, driven
// without a window.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/cli/cli.hpp"

namespace tolvexan::desktop {

// The filter of what is typed in an interactive session: "~." at the start
// of a line disconnects, "~~" there sends one "~"; every other byte goes
// through. Its state is kept from chunk to chunk, so a "~" at the end of one
// chunk waits for the next.
class EscapeFilter {
 public:
  struct Outcome {
    std::vector<std::uint8_t> bytes;  // what to send
    bool disconnect = false;          // "~." was met; the rest of the chunk is dropped
  };
  Outcome filter(std::span<const std::uint8_t> chunk);

 private:
  bool at_line_start_ = true;
  bool tilde_pending_ = false;
};

// Connects, relays the terminal and ends the process with the remote
// terminal's exit code, or 255 when it gave none. Returns only on failure,
// with the console already restored.
Result<void> run_shell_command(const std::string& server, const ShellArgs& args);

}  // namespace tolvexan::desktop
