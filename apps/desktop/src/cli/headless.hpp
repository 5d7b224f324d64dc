// The headless viewer's vocabulary: each session event as one JSON object a
// line, and plain command lines that stand for what a person would do.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "proto/value.hpp"
#include "viewer/session.hpp"

namespace tolvexan::desktop {

proto::json::Value viewer_event_to_json(const viewer::ViewerEvent& event);

// The commands of one line (without its line ending), in order; nothing when
// the line is not a command.
std::optional<std::vector<viewer::ViewerCommand>> parse_headless_command(std::string_view line);

}  // namespace tolvexan::desktop
