// WebSocket client for the signalling connections: text frames in and out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base::net {

struct WebSocketOptions {
  // One deadline for name resolution, TCP, TLS and the upgrade exchange.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(20);
  std::string user_agent = std::string(net::user_agent);
  TlsTrust trust;
  std::size_t max_message_bytes = 4u << 20;
};

// Error kinds of the client.
inline constexpr std::string_view kind_timed_out = "timed_out";
inline constexpr std::string_view kind_upgrade_refused = "upgrade_refused";
inline constexpr std::string_view kind_closed = "closed";

// The HTTP status with which the server refused the upgrade, when `e` is
// such a refusal (whatever context was added to it).
std::optional<std::uint16_t> refused_upgrade_status(const Error& e);

// An open connection. Copies share it: one task may read while another
// writes (at most one receive and one send at a time); every operation runs
// on the connection's own strand.
class WebSocket {
 public:
  // url: ws:// (loopback only) or wss://. The bearer credential goes into the
  // upgrade's Authorization header. A refused upgrade fails with kind
  // "upgrade_refused" and its status (see refused_upgrade_status); no answer
  // by the deadline fails with "no answer from the server", kind "timed_out".
  static Task<Result<WebSocket>> connect(std::string_view url, std::string_view bearer,
                                         WebSocketOptions options = {});

  // The next text message. A closed connection fails with kind "closed".
  Task<Result<std::string>> receive() const;
  // Sends one text frame and waits until it is written.
  Task<Result<void>> send(std::string text) const;
  // Sends a close frame (normal closure) if still open and waits for the close.
  Task<Result<void>> close() const;
  // Called on the connection's strand for every ping, pong and close frame
  // that a pending receive reads (a watchdog counts them as heard).
  void on_control_frame(std::function<void()> callback) const;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvexan::base::net
