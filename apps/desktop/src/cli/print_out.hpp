// The program's text for the person at the console: on standard output, at
// once (the lines come between waits, and a pipe would otherwise hold them),
// each text in one write, so that the lines of one text are not split by
// another thread's.
#pragma once

#include <cstdio>
#include <string_view>

namespace tolvexan::desktop {

inline void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tolvexan::desktop
