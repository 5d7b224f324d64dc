// Bodies of the REST calls to the service, their replies, and the user texts
// of a failed call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/records.hpp"

namespace tolvexan::proto {

// The computer that asks for a support code or starts a link.
struct ClientInfo {
  std::string name;
  std::string os = "Windows";
  std::uint32_t protocol = 1;
  TVX_JSON_RECORD(ClientInfo);
};

// What the service takes as a ClientInfo's name or system: at most 200 bytes
// and no control character (bytes below 0x20, or 0x7F). Anything else it
// refuses with kClientTextRefused; a name is checked with this before the
// user is asked for anything that would be lost with the refusal.
inline constexpr std::size_t kClientTextMaxBytes = 200;
inline constexpr const char* kClientTextRefused =
    "the computer's name or system is too long or holds control characters";
bool client_text_accepted(std::string_view text);

struct JoinRequest {
  std::string code;  // 12 ASCII digits
  TVX_JSON_RECORD(JoinRequest);
};

struct LinkPoll {
  std::string poll;
  TVX_JSON_RECORD(LinkPoll);
};

// Body and reply of PATCH /api/device.
struct RenameDevice {
  std::string name;
  TVX_JSON_RECORD(RenameDevice);
};

// The body of POST /api/devices/{id}/connect.
inline constexpr std::string_view kEmptyObject = "{}";

struct NewSupportCode {
  std::string code;
  std::string ticket;
  std::int64_t expires_at = 0;
  TVX_JSON_RECORD(NewSupportCode);
};

struct JoinResponse {
  std::string session;
  std::vector<IceServer> ice_servers;
  TVX_JSON_RECORD(JoinResponse);
};

struct LinkStarted {
  std::string code;
  std::string poll;
  std::string url;
  std::int64_t expires_at = 0;
  std::uint32_t interval = 0;
  TVX_JSON_RECORD(LinkStarted);
};

// Seconds to wait before each poll: the interval, at least 1 and at most 30.
std::uint32_t poll_wait_seconds(const LinkStarted& link);

namespace link_status {
struct Pending { friend bool operator==(const Pending&, const Pending&) = default; };
struct Approved {
  std::string device;
  std::string token;
  Person owner;
  friend bool operator==(const Approved&, const Approved&) = default;
};
struct SignedIn {
  std::string token;
  Person user;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
struct Denied { friend bool operator==(const Denied&, const Denied&) = default; };
struct Expired { friend bool operator==(const Expired&, const Expired&) = default; };
}  // namespace link_status

// The reply to a link poll, tagged by "status".
struct LinkStatus {
  using Pending = link_status::Pending;
  using Approved = link_status::Approved;
  using SignedIn = link_status::SignedIn;
  using Denied = link_status::Denied;
  using Expired = link_status::Expired;
  using Value = std::variant<Pending, Approved, SignedIn, Denied, Expired>;
  Value value;

  LinkStatus() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, LinkStatus>)
  LinkStatus(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }

  TVX_JSON_TAGGED(LinkStatus);
};

// One computer of the account.
struct Device {
  std::string id;
  std::string name;
  std::string os;
  bool online = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::optional<Person> shared_by;
  std::uint32_t shared_with = 0;
  TVX_JSON_RECORD(Device);
  // The body of GET /api/devices: a JSON array of devices.
  static Result<std::vector<Device>> list_from_json(std::string_view text);
};

struct UpdateManifest {
  std::string version;
  std::uint64_t build = 0;
  std::string file;
  std::string sha256;
  std::uint64_t size = 0;
  std::string min_os;
  std::string signature;
  TVX_JSON_RECORD(UpdateManifest);
};

// The body of a failed call.
struct ApiError {
  std::string error;
  TVX_JSON_RECORD(ApiError);
};

// The user text of a failed call on the viewer side (join, connect, computer
// list, sign-in, sign-out) and, without a `SignedOut` case, on the host side:
// the ApiError's "error" when the body holds one, else "not found" (404),
// "too many tries; wait a few minutes" (429), or "{code} {reason}".
std::string rest_error_text(unsigned status, std::string_view body);
// "{code} {reason}", "<unknown status code>" for a code without a reason.
std::string status_text(unsigned status);
// The host side's form: ApiError "error" or the status code and reason.
std::string host_rest_error_text(unsigned status, std::string_view body);

// The error of a call answered with 401 on the viewer side.
inline constexpr std::string_view kSignedOutKind = "signed_out";
Error signed_out_error();

// The path of POST /api/devices/{id}/connect, the id percent-encoded.
std::string device_connect_path(std::string_view device_id);

}  // namespace tolvexan::proto
