/*
 * Sends the viewer's requests to the web service and turns the replies into values or errors. Each
 * coroutine builds a client, starts one request and awaits it, then passes an unsuccessful status
 * to viewer_api_error and a successful body to the proto decoders. The calls share no state, so
 * they may run in any order.
 */
#include "viewer/api.hpp"

#include <utility>

#include "base/net/url.hpp"

namespace tolvexan::viewer {

namespace net = base::net;

namespace {

// A JoinResponse out of the reply to a join or a connect.
Result<proto::JoinResponse> join_reply(const net::HttpReply& reply) {
  if (!reply.success()) return viewer_api_error(reply);
  return net::decoded(proto::JoinResponse::from_json(reply.body));
}

// The reply to a join or a connect; a server that could not be reached says
// so before the transport's own words, as the signalling connection does.
Result<net::HttpReply> reached(Result<net::HttpReply> sent) {
  if (!sent.ok()) return std::move(sent).error().context("could not reach the server");
  return sent;
}

}  // namespace

bool is_signed_out(const Error& error) { return error.is(proto::kSignedOutKind); }

std::optional<std::uint16_t> api_failure_status(const Error& error) {
  // The kind is checked first, so that a code carried by another kind of error is not taken for an
  // HTTP status.
  if (!error.is(kApiFailureKind)) return std::nullopt;
  return static_cast<std::uint16_t>(error.code());
}

Error viewer_api_error(const net::HttpReply& reply) {
  if (reply.status == 401) return proto::signed_out_error();
  return Error(proto::rest_error_text(reply.status, reply.body), std::string(kApiFailureKind)).with_code(reply.status);
}

Result<net::HttpClient> make_api_client() { return net::HttpClient::create(); }

std::string api_url(std::string_view server, std::string_view path) {
  // Nothing is put between the two parts, so the path has to bring its own leading slash.
  std::string url(net::trim_trailing_slashes(server));
  url += path;
  return url;
}

// The strings are taken by value because a coroutine's frame keeps its parameters, while a
// reference could dangle once the caller moves on.
base::Task<Result<std::vector<proto::Device>>> list_devices(std::string server, std::string token) {
  TVX_CO_TRY(auto client, make_api_client());
  const std::string url = api_url(server, "/api/devices");
  auto sent = client.get(url, token);
  TVX_CO_TRY(auto reply, co_await std::move(sent));
  if (!reply.success()) co_return viewer_api_error(reply);
  co_return net::decoded(proto::Device::list_from_json(reply.body));
}

base::Task<Result<proto::JoinResponse>> join_support_code(std::string server, std::string token, std::string code) {
  TVX_CO_TRY(auto client, make_api_client());
  const std::string url = api_url(server, "/api/support/join");
  auto sent = client.post(url, proto::JoinRequest{std::move(code)}.to_json(), token);
  TVX_CO_TRY(auto reply, reached(co_await std::move(sent)));
  auto joined = join_reply(reply);
  // Only a 404 is reworded; a body that fails to decode has no API status and passes through. Kind
  // and code stay the same, so api_failure_status still gives 404.
  if (!joined.ok() && api_failure_status(joined.error()) == 404) {
    co_return Error("no such code, or it expired; ask for a new one", std::string(kApiFailureKind)).with_code(404);
  }
  co_return joined;
}

base::Task<Result<proto::JoinResponse>> connect_to_computer(std::string server, std::string token,
                                                            std::string device_id) {
  TVX_CO_TRY(auto client, make_api_client());
  const std::string url = api_url(server, proto::device_connect_path(device_id));
  auto sent = client.post(url, std::string(proto::kEmptyObject), token);
  TVX_CO_TRY(auto reply, reached(co_await std::move(sent)));
  co_return join_reply(reply);
}

}  // namespace tolvexan::viewer
