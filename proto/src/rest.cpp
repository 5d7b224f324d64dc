/*
 * Defines the JSON forms of the service's request and reply bodies, and turns failed calls into
 * texts for the user. A failed call's body is first tried as an ApiError, and only when that does
 * not parse does the status decide the text, with status_text as the last resort for both the host
 * and the viewer form. The rest are small helpers around a call: the poll delay, the connect path
 * and the check of a computer's name or system.
 */
#include "proto/rest.hpp"

#include <algorithm>

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

constexpr auto kClientInfo = j::record<ClientInfo>("ClientInfo", j::field("name", &ClientInfo::name),
                                                   j::field("os", &ClientInfo::os),
                                                   j::field("protocol", &ClientInfo::protocol));
TVX_JSON_IMPL_RECORD(ClientInfo, kClientInfo)

constexpr auto kJoinRequest = j::record<JoinRequest>("JoinRequest", j::field("code", &JoinRequest::code));
TVX_JSON_IMPL_RECORD(JoinRequest, kJoinRequest)

constexpr auto kLinkPoll = j::record<LinkPoll>("LinkPoll", j::field("poll", &LinkPoll::poll));
TVX_JSON_IMPL_RECORD(LinkPoll, kLinkPoll)

constexpr auto kRenameDevice = j::record<RenameDevice>("RenameDevice", j::field("name", &RenameDevice::name));
TVX_JSON_IMPL_RECORD(RenameDevice, kRenameDevice)

constexpr auto kNewSupportCode = j::record<NewSupportCode>("NewSupportCode",
                                                           j::field("code", &NewSupportCode::code),
                                                           j::field("ticket", &NewSupportCode::ticket),
                                                           j::field("expires_at", &NewSupportCode::expires_at));
TVX_JSON_IMPL_RECORD(NewSupportCode, kNewSupportCode)

constexpr auto kJoinResponse = j::record<JoinResponse>("JoinResponse", j::field("session", &JoinResponse::session),
                                                       j::field("ice_servers", &JoinResponse::ice_servers));
TVX_JSON_IMPL_RECORD(JoinResponse, kJoinResponse)

constexpr auto kLinkStarted = j::record<LinkStarted>(
    "LinkStarted", j::field("code", &LinkStarted::code), j::field("poll", &LinkStarted::poll),
    j::field("url", &LinkStarted::url), j::field("expires_at", &LinkStarted::expires_at),
    j::field("interval", &LinkStarted::interval));
TVX_JSON_IMPL_RECORD(LinkStarted, kLinkStarted)

std::uint32_t poll_wait_seconds(const LinkStarted& link) { return std::clamp<std::uint32_t>(link.interval, 1, 30); }

// The "status" member selects the variant, and an approved reply carries device, token and owner
// beside it in the same object. Pending, denied and expired have no members of their own. The
// variants stand in the same order as the alternatives of LinkStatus::Value.
constexpr auto kLinkStatus = j::tagged(
    "LinkStatus", "status", j::variant<LinkStatus::Pending>("pending", "Pending"),
    j::variant<LinkStatus::Approved>("approved", "Approved", j::field("device", &LinkStatus::Approved::device),
                                     j::field("token", &LinkStatus::Approved::token),
                                     j::field("owner", &LinkStatus::Approved::owner)),
    j::variant<LinkStatus::SignedIn>("signed_in", "SignedIn", j::field("token", &LinkStatus::SignedIn::token),
                                     j::field("user", &LinkStatus::SignedIn::user)),
    j::variant<LinkStatus::Denied>("denied", "Denied"), j::variant<LinkStatus::Expired>("expired", "Expired"));
TVX_JSON_IMPL_TAGGED(LinkStatus, kLinkStatus)

constexpr auto kDevice = j::record<Device>(
    "Device", j::field("id", &Device::id), j::field("name", &Device::name), j::field("os", &Device::os),
    j::field("online", &Device::online), j::field("created_at", &Device::created_at),
    j::field("last_seen_at", &Device::last_seen_at), j::field("shared_by", &Device::shared_by, j::kDefault),
    j::field("shared_with", &Device::shared_with, j::kDefault));
TVX_JSON_IMPL_RECORD(Device, kDevice)

Result<std::vector<Device>> Device::list_from_json(std::string_view text) {
  j::Reader r(text);
  std::vector<Device> out;
  // finish runs only once the array has been read, so the error reported is that of the first step
  // to fail. A list is returned only when both succeed, never the part read before an error.
  if (!j::read_value(r, out) || !r.finish()) return j::to_error(r.error());
  return out;
}

constexpr auto kUpdateManifest = j::record<UpdateManifest>(
    "UpdateManifest", j::field("version", &UpdateManifest::version), j::field("build", &UpdateManifest::build),
    j::field("file", &UpdateManifest::file), j::field("sha256", &UpdateManifest::sha256),
    j::field("size", &UpdateManifest::size), j::field("min_os", &UpdateManifest::min_os, j::kDefault),
    j::field("signature", &UpdateManifest::signature, j::kDefault));
TVX_JSON_IMPL_RECORD(UpdateManifest, kUpdateManifest)

constexpr auto kApiError = j::record<ApiError>("ApiError", j::field("error", &ApiError::error));
// Parsing a body as this record is how the error functions below tell a message of the service
// from any other body, such as an HTML page.
TVX_JSON_IMPL_RECORD(ApiError, kApiError)

namespace {

// The views point at string literals and stay valid for the whole run. An unlisted code such as
// 299 gives an empty view, which status_text takes as its sign to put the placeholder.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
  std::string_view reason = reason_phrase(status);
  // The reason is turned into a std::string explicitly, since a string_view cannot simply be
  // joined to a string with +.
  return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

// The body wins whatever the status is. Unlike rest_error_text, this form has no special wording
// for 404 and 429, so those show as code and reason.
std::string host_rest_error_text(unsigned status, std::string_view body) {
  auto e = ApiError::from_json(body);
  if (e.ok()) return e->error;
  return status_text(status);
}

// The fixed texts come after the body check, so a more precise message from the service is not
// hidden by them. They must also stay ahead of status_text, which has a reason for both codes.
std::string rest_error_text(unsigned status, std::string_view body) {
  auto e = ApiError::from_json(body);
  if (e.ok()) return e->error;
  if (status == 404) return "not found";
  if (status == 429) return "too many tries; wait a few minutes";
  return status_text(status);
}

// The kind travels beside the text, so code can recognise this error without comparing the wording
// shown to the user.
Error signed_out_error() { return Error("the app was signed out; sign in again", std::string(kSignedOutKind)); }

// Encodes the id byte by byte so that it remains one path segment: a "/" inside it becomes "%2F"
// and cannot split the path, and "?" cannot begin a query.
std::string device_connect_path(std::string_view device_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/api/devices/";
  // The bytes are taken as unsigned because c >> 4 indexes kHex. A plain char may be signed, and a
  // byte from 0x80 up would then give a negative index.
  for (unsigned char c : device_id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~';  // '.' too is encoded: no "." or ".." segment
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: 0x2F gives 2 and 15, hence "%2F". A character of several
      // UTF-8 bytes becomes several triplets, so the bytes C3 A9 turn into "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += "/connect";
  return out;
}

bool client_text_accepted(std::string_view text) {
  // The limit counts bytes, not characters: 200 ASCII letters pass, but so do only 100 letters of
  // two UTF-8 bytes each.
  if (text.size() > kClientTextMaxBytes) return false;
  // The cast to unsigned char keeps UTF-8 text acceptable. Where char is signed, bytes from 0x80
  // up are negative and would count as below 0x20. An empty text passes, as there is nothing in it
  // to refuse.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace tolvexan::proto
