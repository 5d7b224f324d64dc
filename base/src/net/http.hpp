// HTTP client for the JSON REST calls of the web service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base::net {

inline constexpr std::string_view user_agent = "tolvexan/0.1.0";
inline constexpr std::chrono::seconds default_timeout{20};
inline constexpr std::chrono::seconds update_timeout{600};

// Which certificate authorities a TLS connection trusts. The peer is always
// verified, with SNI and a host-name (or IP address) check.
struct TlsTrust {
  bool system_roots = true;
  std::string extra_ca_pem;  // more authorities in PEM form (tests, private servers)
};

struct HttpClientOptions {
  std::chrono::steady_clock::duration timeout = default_timeout;  // whole exchange, body included
  std::string user_agent = std::string(net::user_agent);
  TlsTrust trust;
  std::size_t max_body_bytes = 16u << 20;
  // A body longer than max_body_bytes is read to its end but only its first
  // max_body_bytes are kept; HttpReply::body_length gives its full length.
  // Otherwise such a body fails the request unread.
  bool count_past_limit = false;
};

enum class Method { get, post, patch, del };

struct HttpRequest {
  Method method = Method::get;
  std::string url;
  std::string bearer;                    // sent as "Authorization: Bearer {}" when not empty
  std::optional<std::string> json_body;  // sent as application/json
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string reason;  // the server's reason phrase, or the standard one when it sent none
  std::string body;
  std::uint64_t body_length = 0;  // bytes the server sent: more than body.size() when cut at the limit
  bool success() const { return status >= 200 && status <= 299; }
};

// The error of a reply body that does not read as the record the call
// expects: "error decoding response body", caused by the reader's error.
inline constexpr std::string_view decode_error_text = "error decoding response body";
inline Error decode_error(Error cause) { return std::move(cause).context(std::string(decode_error_text)); }

// A record read from a reply body, its failure turned into the decode error.
template <typename T>
Result<T> decoded(Result<T> read) {
  if (read.ok()) return read;
  return decode_error(std::move(read).error());
}

// Standard reason phrase of a status, or "<unknown status code>".
std::string_view status_reason(unsigned status);

// Refuses a header value holding a control byte (other than tab) or DEL.
Result<void> check_header_value(std::string_view value);

// A client for one server or several; cheap to copy. Each request uses a
// connection of its own. Plain http is allowed only to loopback hosts, so a
// bearer token never crosses a network in the clear.
class HttpClient {
 public:
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Any reply the server sends, whatever its status, is a value; errors are
  // failures to get one (bad URL, no connection, TLS, timeout, broken reply).
  Task<Result<HttpReply>> send(HttpRequest request) const;

  Task<Result<HttpReply>> get(std::string_view url, std::string_view bearer = {}) const;
  Task<Result<HttpReply>> post(std::string_view url, std::string json_body, std::string_view bearer = {}) const;
  Task<Result<HttpReply>> patch(std::string_view url, std::string json_body, std::string_view bearer = {}) const;
  Task<Result<HttpReply>> del(std::string_view url, std::string_view bearer = {}) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tolvexan::base::net
