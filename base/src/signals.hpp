// Ctrl+C and SIGTERM for console quit. Once armed the handler stays
// installed for the life of the process, so a second Ctrl+C neither kills
// the process nor prints anything; each arrival is counted.
#pragma once

#include <cstdint>

#include "base/runtime.hpp"
#include "base/watch.hpp"

namespace tolvexan::base {

// Installs the handlers (idempotent).
void arm_quit_signals();
// Signals seen since arming.
std::uint64_t quit_signal_count();
// A receiver of the count; wakes on every new signal.
WatchReceiver<std::uint64_t> subscribe_quit_signals();
// Completes at the next Ctrl+C or SIGTERM after the call (arms first).
Task<void> quit_signal();

}  // namespace tolvexan::base
