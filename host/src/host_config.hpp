// The configuration of one host session, made afresh for each session.
#pragma once

#include <optional>
#include <string>

#include "host/capture/screen_capture.hpp"
#include "host/input.hpp"
#include "host/terminal.hpp"

namespace tolvexan::host {

struct HostConfig {
  std::string server;
  std::string name;  // shown to the helper until the server renames the computer
  std::string os;
  CaptureSource capture;
  std::optional<RecorderHandles> input;  // present: input is only recorded
  bool clipboard = true;
  bool shell = false;
  TerminalService terminal;  // empty: the refusals of run_host_terminal
  bool virtual_monitor = false;
};

}  // namespace tolvexan::host
