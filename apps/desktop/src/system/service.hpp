// The service "tolvexan": the `service` command's dispatcher, the service's
// main function with its supervisor, the control handler, and the watch that
// a host started by the service keeps on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace tolvexan::desktop::system {

inline constexpr std::string_view kServiceName = "tolvexan";
inline constexpr std::string_view kServiceDisplayName = "tolvexan remote access";

enum class ServiceEvent { Stop, SessionChanged };

// The `service` command: blocks until the service has stopped; an error when
// the process was not started by the service manager.
Result<void> run_service_dispatcher();

// The control handler: STOP and SHUTDOWN send Stop, SESSIONCHANGE sends
// SessionChanged, INTERROGATE does nothing; each answers 0. Anything else
// answers 120 (not implemented).
std::uint32_t service_control_handler(base::UnboundedSender<ServiceEvent>& events, std::uint32_t control);

// The host's arguments after the program: remote run --system --no-banner
// --log-file <remote.log of the computer settings folder>.
std::vector<std::string> host_arguments();

// Called once by a host started by the service: when the parent process is
// this same program, a thread "service-watch" ends this process with exit
// code 1 as soon as the parent is gone.
void watch_service_parent();

}  // namespace tolvexan::desktop::system
