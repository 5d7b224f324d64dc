// The terminal share: `share` without a window. It gets a support code,
// prints it in groups of four, asks on standard input whether to let each
// helper in, and reports the session until it ends or Ctrl+C stops it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "desktop/cli/share_options.hpp"
#include "proto/records.hpp"

namespace tolvexan::desktop {

// Builds a runtime, runs the share on it and gives the runtime's remaining
// work at most 200 ms.
Result<void> share_in_terminal(ShareOptions options);

base::Task<Result<void>> run_terminal_share(ShareOptions options);

// The consent callback: the y/N prompt on the runtime's blocking pool; a
// prompt that cannot finish refuses.
base::Task<bool> ask_consent_in_terminal(proto::Person helper);

// Blocking: writes the question, reads one line of standard input.
bool prompt_allow_in_terminal(std::string_view label);

// True for "y" or "yes" in any case, with white space around it.
bool answer_allows(std::string_view line);

// Text from the server made safe for a terminal (base::text::strip_control):
// invalid UTF-8 replaced, control characters (C0, DEL, C1) and the
// bidirectional format characters removed, so that a name cannot move the
// cursor, recolour, rewrite or turn around what the person reads.
std::string terminal_safe(std::string_view text);

}  // namespace tolvexan::desktop
