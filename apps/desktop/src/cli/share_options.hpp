// What a screen share runs with, built once from the command line, and the
// host session configuration made from it for each session.
#pragma once

#include <optional>
#include <string>

#include "desktop/cli/cli.hpp"
#include "host/host_config.hpp"

namespace tolvexan::desktop {

struct ShareOptions {
  std::string server;
  std::string name;
  host::CaptureSource capture;
  std::optional<host::RecorderHandles> input;  // present: input is only recorded
  bool view_only = false;
  bool clipboard = true;

  static ShareOptions from_args(std::string server, ShareArgs args);
  // A fresh configuration: shell and virtual monitor off.
  host::HostConfig host_config() const;
};

}  // namespace tolvexan::desktop
