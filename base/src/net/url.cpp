/*
 * Splits a URL into scheme, host, port and request target, puts host and port together again for
 * the Host header, and recognises loopback hosts. parse_url refuses malformed text with an
 * invalid_url error that quotes it whole. The clients build on what it returns: an IPv6 host
 * without its brackets, a port from 1 to 65535, and a target that starts with "/" and holds no
 * space or control byte.
 */
#include "base/net/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace tolvexan::base::net {

namespace {

std::uint16_t default_port(Scheme s) { return (s == Scheme::http || s == Scheme::ws) ? 80 : 443; }

Error bad(std::string_view text, std::string_view why) {
  return Error("invalid URL \"" + std::string(text) + "\": " + std::string(why), "invalid_url");
}

}  // namespace

std::string Url::authority() const {
  // Of the hosts parse_url returns, only one that came in brackets can hold a colon. Host ::1 with
  // port 8080 under http gives "[::1]:8080"; example.org with port 443 under https gives
  // "example.org".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) {
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad(text, "no scheme");
  auto scheme = text.substr(0, sep);
  if (scheme == "http") url.scheme = Scheme::http;
  else if (scheme == "https") url.scheme = Scheme::https;
  else if (scheme == "ws") url.scheme = Scheme::ws;
  else if (scheme == "wss") url.scheme = Scheme::wss;
  else return bad(text, "the scheme must be http, https, ws or wss");

  auto rest = text.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  // substr throws when it starts at npos, so a URL that ends with its authority needs a case of
  // its own.
  auto tail = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  if (tail.find('#') != std::string_view::npos) return bad(text, "fragments are not allowed");
  if (authority.find('@') != std::string_view::npos) return bad(text, "user info is not allowed");
  if (authority.empty()) return bad(text, "no host");

  std::string_view port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad(text, "unclosed IPv6 literal");
    url.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(text, "junk after the IPv6 literal");
      port_text = after.substr(1);
      if (port_text.empty()) return bad(text, "empty port");
    }
  } else {
    // An IPv6 literal without brackets is refused: "::1" is cut at its first colon, which leaves
    // an empty host.
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad(text, "empty port");
    }
  }
  if (url.host.empty()) return bad(text, "no host");
  for (unsigned char c : url.host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return bad(text, "invalid character in the host");
  }
  url.port = default_port(url.scheme);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars takes no sign or space and stops at the first character that is not a digit. So
    // "80x" fails the end check, "0" and "65536" the range check, and a number too large for
    // unsigned the error check.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return bad(text, "invalid port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  for (unsigned char c : tail) {
    if (c <= 0x20 || c == 0x7f) return bad(text, "invalid character in the path");
  }
  // Built in place: GCC 12 at -O3 warns (-Wrestrict, wrongly) about an
  // inlined "/" + std::string.
  url.target.clear();
  // "?q=1" becomes "/?q=1", and an empty tail becomes "/".
  if (tail.empty() || tail.front() == '?') url.target.push_back('/');
  url.target.append(tail);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

}  // namespace tolvexan::base::net
