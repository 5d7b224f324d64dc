/*
 * Runs the viewer's service calls against a local server with prepared replies, then checks both
 * sides: the value or error the caller gets, and the raw request the server recorded. Replies are
 * used up in the order given, so the calls of a test must keep the order of its list. The error
 * checks separate three outcomes: signed out, refused with a status, and failed without one.
 */
#include "viewer/api.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/canned_http.hpp"
#include "base/runtime.hpp"

namespace tolvexan::viewer {
namespace {

using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;

// Blocks until the task is done, on a runtime that lives just for this call. Calls therefore reach
// the server one after another, which the ordered replies rely on.
template <typename T>
T run(base::Task<T> task) {
  base::Runtime rt(2);
  return rt.block_on(std::move(task));
}

base::net::HttpReply reply(std::uint16_t status, std::string body) {
  base::net::HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ViewerApiError, MapsStatusAndBodyToTheUserText) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // A body's error text wins only if the whole body is JSON and the field is a string; the number
  // 5 and the trailing text both fall back to the status. There 404 and 429 have wording of their
  // own, and the others give the code with its reason phrase.
  const Case cases[] = {
      {404, R"({"error":"no such computer"})", "no such computer"},
      {404, "", "not found"},
      {429, "", "too many tries; wait a few minutes"},
      {429, R"({"error":"slow down"})", "slow down"},
      {503, "<html><body>down</body></html>", "503 Service Unavailable"},
      {599, "", "599 <unknown status code>"},
      {500, R"({"error":"the store is broken"})", "the store is broken"},
      {400, R"({"error":5})", "400 Bad Request"},
      {403, R"({"error":"x"} trailing)", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    Error e = viewer_api_error(reply(c.status, c.body));
    EXPECT_EQ(e.to_string(), c.text) << c.status << " " << c.body;
    EXPECT_EQ(api_failure_status(e), c.status) << c.text;
    EXPECT_FALSE(is_signed_out(e));
  }
  // 401 is the signed-out error, whatever the body says.
  Error signed_out = viewer_api_error(reply(401, R"({"error":"bad token"})"));
  EXPECT_TRUE(is_signed_out(signed_out));
  // Context goes onto a copy, so the next line still sees the bare text; the wrapped error must
  // stay recognisable as signed out.
  EXPECT_TRUE(is_signed_out(Error(signed_out).context("could not list the computers")));
  EXPECT_EQ(signed_out.to_string(), "the app was signed out; sign in again");
  // No status comes with this error, so callers must ask is_signed_out instead of comparing with
  // 401.
  EXPECT_EQ(api_failure_status(signed_out), std::nullopt);
}

TEST(ListDevices, AsksWithTheTokenAndKeepsTheServiceOrder) {
  CannedServer server({raw_reply(200, "OK",
                                 R"([{"id":"d2","name":"Zed","os":"windows","online":true,"created_at":1},)"
                                 R"({"id":"d1","name":"Alpha","os":"windows","online":false,"created_at":2,)"
                                 R"("shared_by":{"email":"bo@example.com","name":"Bo"}}])")});
  // The extra slashes must not reach the request line, which is checked below from its first
  // character.
  auto devices = run(list_devices(server.url() + "///", "tok"));
  ASSERT_TRUE(devices.ok()) << devices.error().to_string();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].name, "Zed");
  EXPECT_TRUE((*devices)[0].online);
  EXPECT_EQ((*devices)[1].shared_by->email, "bo@example.com");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.rfind("GET /api/devices HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Bearer tok\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: tolvexan/0.1.0\r\n"), std::string::npos) << request;
}

TEST(ListDevices, TellsRefusalsDecodingAndTransportFailuresApart) {
  CannedServer server({raw_reply(401, "Unauthorized", R"({"error":"who are you"})"),
                       raw_reply(200, "OK", R"({"devices":[]})"),
                       raw_reply(503, "Service Unavailable", "<html>maintenance</html>")});
  auto signed_out = run(list_devices(server.url(), "old"));
  ASSERT_FALSE(signed_out.ok());
  EXPECT_TRUE(is_signed_out(signed_out.error()));

  // A 200 reply with an object instead of a list fails in decoding, and its status is not reported
  // as a failure status.
  auto not_a_list = run(list_devices(server.url(), "tok"));
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_TRUE(not_a_list.error().is("json")) << not_a_list.error().to_string();
  // The HTTP client's decode error, caused by what the reader found.
  EXPECT_EQ(not_a_list.error().message(), "error decoding response body");
  ASSERT_EQ(not_a_list.error().causes().size(), 1u);
  EXPECT_EQ(not_a_list.error().causes()[0].rfind("invalid type: map, expected a sequence", 0), 0u)
      << not_a_list.error().to_string();
  EXPECT_EQ(api_failure_status(not_a_list.error()), std::nullopt);

  auto down = run(list_devices(server.url(), "tok"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().to_string(), "503 Service Unavailable");
  EXPECT_EQ(api_failure_status(down.error()), 503);

  // Nobody listens on the port any more.
  std::string gone;
  {
    CannedServer closed({});
    gone = closed.url();
  }
  auto unreachable = run(list_devices(gone, "tok"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_FALSE(is_signed_out(unreachable.error()));
  EXPECT_EQ(api_failure_status(unreachable.error()), std::nullopt);
  // A join or a connect, which the viewer's window shows the end of, says
  // it in its own words before the transport's.
  for (const auto& failed : {run(join_support_code(gone, "tok", "123456789012")), run(connect_to_computer(gone, "tok", "d"))}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "could not reach the server");
    // The full text joins the message and its cause with a colon; the comparison stops before the
    // port, which can differ between runs.
    EXPECT_EQ(failed.error().to_string().rfind("could not reach the server: cannot connect to 127.0.0.1:", 0), 0u)
        << failed.error().to_string();
  }
}

TEST(JoinAndConnect, PostTheirBodiesAndMapA404EachInItsOwnWay) {
  const std::string joined = R"({"session":"s1","ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]})";
  CannedServer server({raw_reply(200, "OK", joined), raw_reply(404, "Not Found", R"({"error":"unknown code"})"),
                       raw_reply(404, "Not Found", ""), raw_reply(200, "OK", joined)});
  auto ok = run(join_support_code(server.url() + "/", "tok", "123456789012"));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->session, "s1");
  ASSERT_EQ(ok->ice_servers.size(), 1u);

  auto expired = run(join_support_code(server.url(), "tok", "123456789012"));
  ASSERT_FALSE(expired.ok());
  // A join replaces the server's "unknown code" with advice for the user but keeps the 404, while
  // the connect below uses the general text for an empty body.
  EXPECT_EQ(expired.error().to_string(), "no such code, or it expired; ask for a new one");
  EXPECT_EQ(api_failure_status(expired.error()), 404);

  auto no_computer = run(connect_to_computer(server.url(), "tok", "a b/c"));
  ASSERT_FALSE(no_computer.ok());
  EXPECT_EQ(no_computer.error().to_string(), "not found");

  auto connected = run(connect_to_computer(server.url(), "tok", "dev-1"));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].rfind("POST /api/support/join HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\n\r\n{\"code\":\"123456789012\"}"), std::string::npos) << requests[0];
  // The id "a b/c" is sent escaped, since a bare slash would split it into two path segments.
  EXPECT_EQ(requests[2].rfind("POST /api/devices/a%20b%2Fc/connect HTTP/1.1\r\n", 0), 0u) << requests[2];
  // The blank line ends the headers, so this pins the start of the body: an empty object rather
  // than no body at all.
  EXPECT_NE(requests[3].find("\r\n\r\n{}"), std::string::npos) << requests[3];
}

}  // namespace
}  // namespace tolvexan::viewer
