// The viewer's REST calls to the web service: joining a support code,
// connecting to one of the account's computers, the account's computer list,
// and the error that a refused call becomes.
//
// Every call builds its own client (user agent "tolvexan/0.1.0", 20 s for the
// whole exchange), removes every trailing "/" from the server URL, sends the
// app token as "Authorization: Bearer {}", and returns failures without
// logging or retrying them. A failure is one of:
//   - a transport error of the HTTP client (no connection, TLS, time limit),
//   - a reply body that does not decode (kind "json"),
//   - the signed-out error (kind "signed_out", test with is_signed_out),
//   - an ApiFailure (kind "api_failure", its HTTP status in Error::code()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/runtime.hpp"
#include "proto/rest.hpp"

namespace tolvexan::viewer {

inline constexpr std::string_view kApiFailureKind = "api_failure";

// True when the service no longer accepts the app's token: its text is
// "the app was signed out; sign in again". Callers then forget account.json.
bool is_signed_out(const Error& error);

// The HTTP status of an ApiFailure; nothing for any other error.
std::optional<std::uint16_t> api_failure_status(const Error& error);

// The error that a reply with an unsuccessful status becomes. 401 is the
// signed-out error, whatever the body. Otherwise an ApiFailure with the
// status, whose text is the body's ApiError "error", or, without one,
// "not found" (404), "too many tries; wait a few minutes" (429), or
// "{status} {standard reason}" ("<unknown status code>" for a status
// without one).
Error viewer_api_error(const base::net::HttpReply& reply);

// The client of these calls. Exposed for the app's sign-in and sign-out,
// which use the same settings.
Result<base::net::HttpClient> make_api_client();

// `server` without its trailing "/" characters, followed by `path`.
std::string api_url(std::string_view server, std::string_view path);

// GET /api/devices: the account's computers in the service's order.
base::Task<Result<std::vector<proto::Device>>> list_devices(std::string server, std::string token);

// POST /api/support/join with the code's 12 digits. A 404 becomes
// "no such code, or it expired; ask for a new one" (an ApiFailure with 404).
base::Task<Result<proto::JoinResponse>> join_support_code(std::string server, std::string token, std::string code);

// POST /api/devices/{id}/connect (the id percent-encoded) with "{}".
base::Task<Result<proto::JoinResponse>> connect_to_computer(std::string server, std::string token, std::string device_id);

}  // namespace tolvexan::viewer
