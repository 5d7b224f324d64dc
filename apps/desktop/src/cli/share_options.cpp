/*
 * Turns the parsed share flags into settled options once, then copies them into a new host
 * configuration for each session.
 */
#include "desktop/cli/share_options.hpp"

#include "host/signalling.hpp"

namespace tolvexan::desktop {

ShareOptions ShareOptions::from_args(std::string server, ShareArgs args) {
  ShareOptions options;
  // The computer's own name stands in when none was given.
  options.name = args.name ? std::move(*args.name) : host::computer_name();
  if (args.test_pattern) {
    options.capture = host::CaptureSource::synthetic(1280, 720, 30);
  } else {
    // The test pattern flag wins over the environment, which wins over the real screen.
    options.capture = host::synthetic_capture_from_env().value_or(host::CaptureSource::screen());
  }
  options.input = args.view_only ? std::optional<host::RecorderHandles>(host::RecorderHandles())
                                 : host::test_input_backend_from_env();
  options.view_only = args.view_only;
  // Viewing only also switches the clipboard off, even without the flag for it.
  options.clipboard = !args.no_clipboard && !args.view_only;
  options.server = std::move(server);
  return options;
}

host::HostConfig ShareOptions::host_config() const {
  host::HostConfig config;
  config.server = server;
  config.name = name;
  config.os = host::os_name();
  config.capture = capture;
  config.input = input;
  config.clipboard = clipboard;
  config.shell = false;
  config.virtual_monitor = false;
  return config;
}

}  // namespace tolvexan::desktop
