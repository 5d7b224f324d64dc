// The server's REST calls and approval page, driven by a script of calls on
// a fresh service: no crash, no hang, every reply a known status, and every
// refusal of an /api/ call an ApiError body. Values the replies hand out
// (codes, tickets, poll ids, tokens) are remembered and can be named in later
// calls, so that a script reaches joins, approvals and device calls.
//
// A script is records separated by a NUL byte. A record is
//   "T<seconds>"                           time passes and the service ticks
//   "<METHOD> <target>\n<bearer>\n<body>"  one call; the body may span lines
// where $code, $ticket, $poll, $token, $device and $session stand for the
// last such value seen in a reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "proto/rest.hpp"
#include "server/http_server.hpp"
#include "server/link_page.hpp"
#include "server/proto_codec.hpp"
#include "server/rest_routes.hpp"
#include "server/service.hpp"

namespace {

using namespace tolvexan::server;

[[noreturn]] void fail(const std::string& what, const HttpCall& call, const HttpReply& reply) {
  std::fprintf(stderr, "%s: %s %s -> %u %s\n", what.c_str(), call.method.c_str(), call.path.c_str(), reply.status,
               reply.body.c_str());
  std::abort();
}

std::string substitute(std::string_view text, const std::map<std::string, std::string>& seen) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '$') {
      bool replaced = false;
      for (const auto& [key, value] : seen) {
        if (text.substr(at + 1, key.size()) == key) {
          out += value;
          at += 1 + key.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += text[at++];
  }
  return out;
}

// Remembers the string values of the keys a later call may name.
void remember(std::string_view body, std::map<std::string, std::string>& seen) {
  static const char* const kKeys[] = {"code", "ticket", "poll", "token", "device", "session"};
  for (const char* key : kKeys) {
    const std::string needle = std::string("\"") + key + "\":\"";
    auto at = body.find(needle);
    if (at == std::string_view::npos) continue;
    at += needle.size();
    auto end = body.find('"', at);
    if (end != std::string_view::npos) seen[key] = std::string(body.substr(at, end - at));
  }
}

HttpReply route(Service& service, const RestBindings& rest, const HttpCall& call, std::int64_t now) {
  if (call.path == "/link") return link_page(service, call, now);
  if (call.path.rfind("/api/", 0) == 0) {
    if (auto r = rest.handle(service, call, now)) return std::move(*r);
  }
  return HttpReply{404, "application/json", rest.error_body("not found")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  ServiceOptions options;
  options.public_url = "http://127.0.0.1:8470";
  // Caps a script of 64 calls can reach: the global ones and, below them,
  // those of one address (the calls come from two).
  options.max_live_codes = 8;
  options.max_live_links = 8;
  options.max_waiting_per_address = 4;
  Service service(options, make_signal_codec());
  const RestBindings rest = make_rest_bindings();
  std::map<std::string, std::string> seen;
  std::int64_t now = 1'800'000'000;
  int calls = 0;
  // TOLVEXAN_FUZZ_TRACE=1 prints each call and its reply, to read a finding.
  static const bool trace = [] {
    const bool on = std::getenv("TOLVEXAN_FUZZ_TRACE") != nullptr;
    if (!on) tolvexan::base::log::set_filter(*tolvexan::base::log::Filter::parse("off"));
    return on;
  }();

  for (std::size_t at = 0; at <= script.size() && calls < 64; ++calls) {
    std::size_t end = script.find('\0', at);
    if (end == std::string_view::npos) end = script.size();
    const std::string record = substitute(script.substr(at, end - at), seen);
    at = end + 1;
    if (!record.empty() && record[0] == 'T') {
      now += std::strtoll(record.c_str() + 1, nullptr, 10) % 100000;
      service.tick(now);
      continue;
    }
    HttpCall call;
    const auto space = record.find(' ');
    const auto eol = record.find('\n');
    if (space == std::string::npos || (eol != std::string::npos && eol < space)) continue;
    call.method = record.substr(0, space);
    std::string target = record.substr(space + 1, eol == std::string::npos ? std::string::npos : eol - space - 1);
    if (auto q = target.find('?'); q != std::string::npos) {
      call.query = target.substr(q + 1);
      target.resize(q);
    }
    call.path = target;
    if (eol != std::string::npos) {
      const auto eol2 = record.find('\n', eol + 1);
      const std::string bearer = record.substr(eol + 1, eol2 == std::string::npos ? std::string::npos : eol2 - eol - 1);
      if (!bearer.empty()) call.bearer = bearer_of("Bearer " + bearer);
      if (eol2 != std::string::npos) call.body = record.substr(eol2 + 1);
    }
    call.content_type = call.path == "/link" ? "application/x-www-form-urlencoded" : "application/json";
    call.address = (calls % 3 == 0) ? "127.0.0.1" : "::1";

    const HttpReply reply = route(service, rest, call, now);
    if (trace) std::fprintf(stderr, "%s %s -> %u %.120s\n", call.method.c_str(), call.path.c_str(), reply.status,
                            reply.body.c_str());
    if (reply.status < 200 || reply.status > 599) fail("status out of range", call, reply);
    const bool json = reply.content_type.rfind("application/json", 0) == 0;
    if (reply.status >= 400 && call.path.rfind("/api/", 0) == 0) {
      if (!json) fail("a refusal that is not JSON", call, reply);
      auto error = tolvexan::proto::ApiError::from_json(reply.body);
      if (!error.ok() || error->error.empty()) fail("a refusal without an error text", call, reply);
    }
    if (json && reply.status < 300) remember(reply.body, seen);
  }
  return 0;
}
