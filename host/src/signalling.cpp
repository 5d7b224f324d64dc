/*
 * Turns a server address and a credential into an open signalling connection, drains queued
 * signals onto it, and supplies the texts by which the host presents itself. Address and
 * credential are both checked before connecting is tried, so bad input comes back as an error
 * result of kind "other".
 */
#include "host/signalling.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "proto/json.hpp"

namespace tolvexan::host {

Result<std::string> signalling_url(std::string_view server) {
  std::string_view rest = base::net::trim_trailing_slashes(server);
  if (rest.empty()) return Error(std::string(kBadServerUrl));
  constexpr std::string_view https = "https://", http = "http://";
  if (rest.substr(0, https.size()) == https) return "wss://" + std::string(rest.substr(https.size())) + "/ws/host";
  if (rest.substr(0, http.size()) == http) return "ws://" + std::string(rest.substr(http.size())) + "/ws/host";
  return Error(std::string(kBadServerUrl));
}

namespace {

base::Task<Result<base::net::WebSocket>> connect_signalling(std::string server, std::string token) {
  auto url = signalling_url(server);
  if (!url.ok()) co_return Error(url.error().message(), "other");
  if (auto header = base::net::check_header_value("Bearer " + token); !header.ok()) {
    co_return Error("failed to parse header value", "other");
  }
  // The client's defaults: a 20 s deadline and the system's authorities.
  // (Its options are made here, by name: GCC 12 destroys a temporary of a
  // co_await expression twice.)
  base::net::WebSocketOptions options;
  co_return co_await base::net::WebSocket::connect(*url, token, options);
}

}  // namespace

base::Task<Result<base::net::WebSocket>> connect_host_signalling(std::string server, std::string token) {
  return connect_signalling(std::move(server), std::move(token));
}

base::Task<void> write_signalling_messages(base::Receiver<proto::Signal> queue, base::net::WebSocket connection) {
  while (auto signal = co_await queue.recv()) {
    std::string text = signal->to_json();
    auto sent = co_await connection.send(std::move(text));
    if (!sent.ok()) break;
  }
  // The loop may have stopped on a failed send with signals still queued; closing the queue tells
  // its senders that nobody reads it any more.
  queue.close();
  auto closed = co_await connection.close();
  (void)closed;
}

std::string computer_name() {
  // A value that is not valid UTF-8 counts as unset and falls through to the host name.
  if (const char* name = std::getenv("TOLVEXAN_NAME"); name != nullptr && base::utf8::is_valid(name)) return name;
  char buffer[256] = {};
  // The buffer is zero-filled and its last byte is withheld, so the text is terminated even if a
  // long name is cut off without a terminator.
  if (::gethostname(buffer, sizeof buffer - 1) == 0) {
    std::string decoded = base::utf8::decode_lossy(buffer);
    std::string trimmed(base::utf8::trim(decoded));
    if (!trimmed.empty()) return trimmed;
  }
  return "this computer";
}

std::string os_display_name(std::string_view system) {
  if (system == "windows") return "Windows";
  if (system == "macos") return "macOS";
  if (system == "linux") return "Linux";
  return std::string(system);
}

// The program stands in for its Windows build here: the name it sends is
// the one that build sends.
std::string os_name() { return os_display_name("windows"); }

}  // namespace tolvexan::host
