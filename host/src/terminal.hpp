// The host's end of the "shell" data channel. This host offers no terminal:
// every terminal request is answered with the reason and the channel closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "host/peer_channel.hpp"
#include "proto/shell.hpp"

namespace tolvexan::host {

inline constexpr const char* kTerminalOff =
    "The terminal is off on that computer. Turn it on there with `tolvexan remote shell on`.";
inline constexpr const char* kTerminalBeforePin = "Not before the PIN.";
inline constexpr const char* kTerminalNone = "That computer has no terminal yet (Windows).";

// What serves one "shell" channel: the channel, the PIN-passed flag (read
// when a request arrives) and the terminal setting. A host of this system
// has no terminal and uses run_host_terminal; a test host may offer one.
using TerminalService = std::function<base::Task<void>(std::shared_ptr<PeerChannel> channel,
                                                       std::shared_ptr<std::atomic<bool>> pin_passed,
                                                       bool terminal_setting)>;

// The refusal for a request made now: the setting first, then the PIN.
std::string terminal_refusal(bool terminal_setting, bool pin_passed);

struct ShellDrain {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(2);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10);
};

// Sends one message, waits (at most drain.limit) for it to leave, then closes
// the channel. Failures are logged only.
base::Task<void> host_send_shell_message(std::shared_ptr<PeerChannel> channel,
                                         proto::Shell message, ShellDrain drain = {});

// Serves one "shell" channel until its first "open" (refused) or its end.
// `pin_passed` is read when the request arrives.
base::Task<void> run_host_terminal(std::shared_ptr<PeerChannel> channel,
                                   std::shared_ptr<std::atomic<bool>> pin_passed,
                                   bool terminal_setting, ShellDrain drain = {});

}  // namespace tolvexan::host
