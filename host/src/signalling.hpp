// The host's signalling WebSocket: its URL, opening it with the host's
// credential, the writer task that drains the outgoing queue onto it, and
// the two texts by which the host introduces itself.
#pragma once

#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"
#include "proto/signal.hpp"

namespace tolvexan::host {

inline constexpr std::string_view kBadServerUrl = "the server URL must start with https:// or http://";

// "wss://{}/ws/host" or "ws://{}/ws/host" from the server URL, its trailing
// slashes removed and its path kept.
Result<std::string> signalling_url(std::string_view server);

// Opens /ws/host with "Bearer {token}" under one 20 s deadline. A refused
// upgrade keeps its status (base::net::refused_upgrade_status).
base::Task<Result<base::net::WebSocket>> connect_host_signalling(std::string server, std::string token);

// Sends every queued signal as one text frame, in order, until the queue is
// closed and empty or a send fails; then closes the connection.
base::Task<void> write_signalling_messages(base::Receiver<proto::Signal> queue, base::net::WebSocket connection);

// TOLVEXAN_NAME as it is when set, else the host name trimmed, else
// "this computer".
std::string computer_name();
// The display name of the system the program is built for.
std::string os_name();
// "windows" -> "Windows", "macos" -> "macOS", "linux" -> "Linux".
std::string os_display_name(std::string_view system);

}  // namespace tolvexan::host
