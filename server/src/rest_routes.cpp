/*
 * Answers the REST calls: handle matches the path, checks the method, reads the body, asks the
 * Service and writes the result as JSON. body_of and client_of yield either a parsed record or a
 * finished HttpReply, and a Service call that can fail yields an ApiFailure, so a step can return
 * its refusal at once. An empty optional from handle means that the path is not one of these. No
 * state is kept here; bearer, address and time are passed through to the Service.
 */
#include "server/rest_routes.hpp"

#include "proto/json.hpp"
#include "proto/rest.hpp"
#include "server/proto_codec.hpp"

namespace tolvexan::server {

namespace {

std::string api_error(const std::string& message) { return proto::ApiError{message}.to_json(); }

HttpReply refuse(unsigned status, const std::string& message) { return {status, "application/json", api_error(message)}; }
HttpReply refuse(const ApiFailure& f) { return refuse(f.status, f.message); }
HttpReply json_reply(std::string body) { return {200, "application/json", std::move(body)}; }

// A request body that does not read is a 400 naming the reader's error.
template <typename T>
std::variant<T, HttpReply> body_of(const HttpCall& call) {
  // T is a wire record with a static from_json. The caller gets the record or a 400 ready to send,
  // so it tests for HttpReply first.
  auto r = T::from_json(call.body);
  if (!r.ok()) return refuse(400, "the request body does not read: " + r.error().to_string());
  return std::move(*r);
}

// Reads a ClientInfo and also refuses a name or os that client_text_accepted turns down. A refusal
// from body_of passes through unchanged.
std::variant<proto::ClientInfo, HttpReply> client_of(const HttpCall& call) {
  auto info = body_of<proto::ClientInfo>(call);
  if (auto* c = std::get_if<proto::ClientInfo>(&info)) {
    if (!proto::client_text_accepted(c->name) || !proto::client_text_accepted(c->os))
      return refuse(400, proto::kClientTextRefused);
  }
  return info;
}

proto::Device to_wire(const DeviceView& d) {
  proto::Device out;
  out.id = d.record.id;
  out.name = d.record.name;
  out.os = d.record.os;
  out.online = d.online;
  out.created_at = d.record.created_at;
  out.last_seen_at = d.record.last_seen_at;
  return out;
}

// The switch has no default, so a compiler can warn about a LinkState left out; expired breaks out
// to the final return.
proto::LinkStatus to_wire(const LinkOutcome& o) {
  proto::Person person{o.person.email, o.person.name};
  switch (o.state) {
    case LinkState::pending: return proto::LinkStatus::Pending{};
    case LinkState::approved: return proto::LinkStatus::Approved{o.device, o.token, person};
    case LinkState::signed_in: return proto::LinkStatus::SignedIn{o.token, person};
    case LinkState::denied: return proto::LinkStatus::Denied{};
    case LinkState::expired: break;
  }
  return proto::LinkStatus::Expired{};
}

// Paths are compared whole, except for the connect address, which carries a device id in the
// middle. A known path with a wrong method is a 405 and not an empty result.
std::optional<HttpReply> handle(Service& service, const HttpCall& call, std::int64_t now) {
  const std::string& p = call.path;
  const std::string& m = call.method;
  auto only = [&](const char* method) -> std::optional<HttpReply> {
    if (m != method) return refuse(405, std::string("this address takes ") + method + " only");
    return std::nullopt;
  };

  if (p == "/api/support/codes") {
    if (auto r = only("POST")) return r;
    auto info = client_of(call);
    if (auto* bad = std::get_if<HttpReply>(&info)) return std::move(*bad);
    const auto& c = std::get<proto::ClientInfo>(info);
    // new_support_code checks no limits itself, so room has to be tested first.
    if (auto full = service.no_room_for_code(call.address)) return refuse(*full);
    NewCode code = service.new_support_code(c.name, c.os, now, call.address);
    return json_reply(proto::NewSupportCode{code.code, code.ticket, code.expires_at}.to_json());
  }
  if (p == "/api/support/join") {
    if (auto r = only("POST")) return r;
    auto req = body_of<proto::JoinRequest>(call);
    if (auto* bad = std::get_if<HttpReply>(&req)) return std::move(*bad);
    auto joined = service.join(call.bearer, std::get<proto::JoinRequest>(req).code, call.address, now);
    if (auto* f = std::get_if<ApiFailure>(&joined)) return refuse(*f);
    const auto& j = std::get<Joined>(joined);
    // The overloads in this unnamed namespace hide the to_wire for ICE servers from ordinary
    // lookup, hence the qualified name.
    return json_reply(proto::JoinResponse{j.session, server::to_wire(j.ice_servers)}.to_json());
  }
  if (p == "/api/devices/link" || p == "/api/apps/link") {
    if (auto r = only("POST")) return r;
    auto info = client_of(call);
    if (auto* bad = std::get_if<HttpReply>(&info)) return std::move(*bad);
    const auto& c = std::get<proto::ClientInfo>(info);
    // Both addresses run the same steps; the kind decides whether approval yields a computer or an
    // app sign-in. Either is polled at /api/devices/link/poll.
    const LinkKind kind = p == "/api/apps/link" ? LinkKind::app : LinkKind::device;
    if (auto full = service.no_room_for_link(kind, call.address)) return refuse(*full);
    LinkInfo link = service.start_link(kind, c.name, c.os, now, call.address);
    return json_reply(proto::LinkStarted{link.code, link.poll, link.url, link.expires_at, link.interval}.to_json());
  }
  if (p == "/api/devices/link/poll") {
    if (auto r = only("POST")) return r;
    auto req = body_of<proto::LinkPoll>(call);
    if (auto* bad = std::get_if<HttpReply>(&req)) return std::move(*bad);
    auto outcome = service.poll_link(std::get<proto::LinkPoll>(req).poll, now);
    if (auto* f = std::get_if<ApiFailure>(&outcome)) return refuse(*f);
    // Denied and expired are still a 200 with the state in the body; the failure branch above is
    // for an unknown poll token.
    return json_reply(to_wire(std::get<LinkOutcome>(outcome)).to_json());
  }
  if (p == "/api/devices") {
    if (auto r = only("GET")) return r;
    auto list = service.list_devices(call.bearer);
    if (auto* f = std::get_if<ApiFailure>(&list)) return refuse(*f);
    std::string out;
    proto::json::Writer w(out);
    w.begin_array();
    for (const auto& d : std::get<std::vector<DeviceView>>(list)) {
      w.element();
      to_wire(d).serialize(w);
    }
    w.end_array();
    return json_reply(std::move(out));
  }
  constexpr std::string_view kDevices = "/api/devices/";
  constexpr std::string_view kConnect = "/connect";
  // The length test demands at least one character of id. /api/devices/connect begins and ends
  // right, but its 20 characters are fewer than the 13 + 8 of the two parts, and the subtraction
  // below would wrap.
  if (p.size() > kDevices.size() + kConnect.size() && p.rfind(kDevices, 0) == 0 &&
      p.compare(p.size() - kConnect.size(), kConnect.size(), kConnect) == 0) {
    if (auto r = only("POST")) return r;
    // For /api/devices/dev_1/connect, 26 characters, this takes 26 - 13 - 8 = 5 from offset 13:
    // dev_1.
    const std::string raw = p.substr(kDevices.size(), p.size() - kDevices.size() - kConnect.size());
    // Tested before decoding, so an encoded slash is taken as part of the id and not as a path
    // separator.
    if (raw.find('/') != std::string::npos) return refuse(404, "not found");
    auto joined = service.connect(call.bearer, percent_decode(raw, false), call.address, now);
    if (auto* f = std::get_if<ApiFailure>(&joined)) return refuse(*f);
    const auto& j = std::get<Joined>(joined);
    return json_reply(proto::JoinResponse{j.session, server::to_wire(j.ice_servers)}.to_json());
  }
  if (p == "/api/device") {
    if (m == "PATCH") {
      auto req = body_of<proto::RenameDevice>(call);
      if (auto* bad = std::get_if<HttpReply>(&req)) return std::move(*bad);
      auto renamed = service.rename_device(call.bearer, std::get<proto::RenameDevice>(req).name, now);
      if (auto* f = std::get_if<ApiFailure>(&renamed)) return refuse(*f);
      // The reply gives the name as the service kept it, with outer blanks trimmed.
      return json_reply(proto::RenameDevice{std::get<std::string>(renamed)}.to_json());
    }
    if (m == "DELETE") {
      auto removed = service.remove_device(call.bearer, now);
      if (auto* f = std::get_if<ApiFailure>(&removed)) return refuse(*f);
      return json_reply("{}");
    }
    return refuse(405, "this address takes PATCH and DELETE only");
  }
  if (p == "/api/app") {
    if (auto r = only("DELETE")) return r;
    auto out = service.sign_out_app(call.bearer);
    if (auto* f = std::get_if<ApiFailure>(&out)) return refuse(*f);
    return json_reply("{}");
  }
  return std::nullopt;
}

}  // namespace

RestBindings make_rest_bindings() { return RestBindings{handle, api_error}; }

}  // namespace tolvexan::server
