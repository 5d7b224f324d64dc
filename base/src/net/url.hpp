// URLs of the web service and its WebSocket endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvexan::base::net {

enum class Scheme { http, https, ws, wss };

struct Url {
  Scheme scheme = Scheme::https;
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, always starting with "/"

  bool secure() const { return scheme == Scheme::https || scheme == Scheme::wss; }
  // "host" or "host:port" when the port is not the scheme's default; IPv6
  // literals in brackets. This is the Host header's value.
  std::string authority() const;
};

// Parses "scheme://host[:port][/path][?query]". The scheme is one of http,
// https, ws, wss (lower case); the path, base path included, is kept as it is.
// User info and fragments are refused.
Result<Url> parse_url(std::string_view text);

// The text with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tolvexan::base::net
