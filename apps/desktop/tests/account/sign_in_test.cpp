// The app link and the link poll against a canned server: every end of a
// sign-in other than the approved one, which the end-to-end test covers.
#include "desktop/account/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../link_fixture.hpp"
#include "desktop/account/account.hpp"

namespace tolvexan::desktop {
namespace {

using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;
using testing::link_status;
using testing::link_started;
using testing::run;
using testing::wrapped;


// Runs the sign-in with the shared fixture's settings folder; signed_in() looks there for
// account.json, the file that a finished sign-in leaves.
class AppLink : public testing::LinkTest {
 protected:
  bool signed_in() const { return in_config("account.json"); }
};

TEST_F(AppLink, EndsWithEachRefusalAndWritesNothing) {
  struct Case {
    std::vector<std::string> replies;  // after the link start
    std::string error;
  };
  // An unanswered or pending poll leads to another one, while the other replies here end the flow.
  // A failure status shows the "error" text of its JSON body, or the status code and its reason
  // when the body has none.
  const std::vector<Case> cases = {
      // An unanswered poll is tried again after the interval.
      {{"", link_status(R"({"status":"pending"})"),
        link_status(R"({"status":"approved","device":"d","token":"t","owner":{"email":"a@x","name":""}})")},
       "the server answered for a computer, not the app"},
      {{link_status(R"({"status":"denied"})")}, "the code was refused in the browser"},
      {{link_status(R"({"status":"expired"})")}, "the code expired; try again"},
      {{raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})")},
       "the server said: the store is broken"},
      {{raw_reply(502, "Bad Gateway", "<html></html>")}, "the server said: 502 Bad Gateway"},
      {{raw_reply(503, "Service Unavailable", "")}, "the server said: 503 Service Unavailable"},
      {{link_status(R"({"status":"maybe"})")}, ""},  // the decoding error
  };
  for (const auto& c : cases) {
    std::vector<std::string> replies = {link_started("http://127.0.0.1:1")};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    CannedServer server(replies);
    auto linked = run(link_app(server.url() + "/", "PC", base::CancellationToken()));
    ASSERT_FALSE(linked.ok()) << c.error;
    // A case without an expected text is the one whose reply cannot be decoded. Its error is
    // checked in parts: the kind, the fixed message, and the start of the first cause, which names
    // the unknown status.
    if (c.error.empty()) {
      EXPECT_TRUE(linked.error().is("json")) << linked.error().to_string();
      EXPECT_EQ(linked.error().message(), "error decoding response body");
      ASSERT_FALSE(linked.error().causes().empty());
      EXPECT_EQ(linked.error().causes()[0].rfind("unknown variant `maybe`", 0), 0u) << linked.error().to_string();
    } else {
      EXPECT_EQ(linked.error().to_string(), c.error);
    }
    auto requests = server.requests();
    // Each reply must have been used by exactly one request, so the flow neither gave up early nor
    // polled again after its end. The two requests read below exist for the same reason.
    ASSERT_EQ(requests.size(), replies.size());
    EXPECT_EQ(requests[0].rfind("POST /api/apps/link HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find(R"({"name":"PC","os":"Windows","protocol":1})"), std::string::npos) << requests[0];
    // The app starts its link at a path of its own but polls under the devices path, with the poll
    // id in the body.
    EXPECT_EQ(requests[1].rfind("POST /api/devices/link/poll HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find(R"({"poll":"p-1"})"), std::string::npos) << requests[1];
    EXPECT_FALSE(signed_in());
  }
}

TEST_F(AppLink, RefusedStartUsesTheViewerTexts) {
  // Each reply serves one call of link_app, in this order, as a refused start ends the flow
  // without a poll. These two statuses have fixed texts instead of the "the server said" form.
  CannedServer server({raw_reply(429, "Too Many Requests", ""), raw_reply(401, "Unauthorized", "")});
  auto busy = run(link_app(server.url(), "PC", base::CancellationToken()));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "too many tries; wait a few minutes");
  auto refused = run(link_app(server.url(), "PC", base::CancellationToken()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "the app was signed out; sign in again");
  EXPECT_FALSE(signed_in());
}

TEST_F(AppLink, SignedInSavesTheServerAsGivenAndStartsNoBrowser) {
  CannedServer server({link_started("http://127.0.0.1:1"),
                       link_status(R"({"status":"signed_in","token":"app-token","user":{"email":"ann@x","name":"Ann"}})")});
  // Two slashes at the end show that the address is saved unchanged, while the load below finds it
  // without them.
  const std::string given = server.url() + "//";
  auto linked = run(link_app(given, "PC", base::CancellationToken()));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(*linked, (proto::account::Saved{given, "ann@x", "Ann", "app-token"}));
  auto loaded = load_account(server.url());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, *linked);
  // The address is printed for the person; a stand-in browser started with
  // it would have written within this time.
  EXPECT_EQ(first_opened(std::chrono::seconds(2)), "");
}

TEST_F(AppLink, CancellingDuringTheWaitEndsAtOnce) {
  // The interval of 30 seconds is longer than the 10 seconds allowed for the task below, so the
  // test passes only if the cancel cuts the wait short.
  CannedServer server({raw_reply(200, "OK", R"({"code":"ABCD2345","poll":"p","url":"http://127.0.0.1:1/link",)"
                                            R"("expires_at":1,"interval":30})")});
  base::CancellationToken cancel;
  // The link runs on its own runtime, which leaves this thread free to watch the server and
  // cancel.
  base::Runtime rt(2);
  auto task = rt.spawn(wrapped(link_app(server.url(), "PC", cancel)));
  // Cancelled once the start was answered; the 30 s wait then ends at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps the test from hanging if no request ever arrives.
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel.cancel();
  ASSERT_TRUE(task.wait_blocking_for(std::chrono::seconds(10)));
  auto linked = task.join_blocking();
  // There are two results here: the outer one says that the task itself ended properly, the inner
  // one is what link_app returned.
  ASSERT_TRUE(linked.ok());
  ASSERT_FALSE((*linked)->ok());
  EXPECT_EQ((*linked)->error().to_string(), "cancelled");
  EXPECT_FALSE(signed_in());
}

}  // namespace
}  // namespace tolvexan::desktop
