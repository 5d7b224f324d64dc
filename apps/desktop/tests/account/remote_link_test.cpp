// The computer link of `remote enable` against a canned server: every end
// of the flow, and what remote.json then holds.
#include "desktop/account/remote_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../link_fixture.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "session/pin_proof.hpp"

namespace tolvexan::desktop {
namespace {

using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;
using testing::link_status;
using testing::link_started;
using testing::run;


// Runs the link with the shared fixture's settings folder; on() looks there for remote.json, the
// file that an approved link leaves.
class DeviceLink : public testing::LinkTest {
 protected:
  bool on() const { return in_config("remote.json"); }
};

TEST_F(DeviceLink, EveryEndButTheApprovalWritesNothing) {
  struct Case {
    std::vector<std::string> replies;  // after the link start
    std::string error;
  };
  const std::vector<Case> cases = {
      // An unanswered poll is tried again after the interval.
      {{"", link_status(R"({"status":"denied"})")}, "the code was refused in the browser"},
      {{link_status(R"({"status":"pending"})"), link_status(R"({"status":"expired"})")}, "the code expired; try again"},
      {{link_status(R"({"status":"signed_in","token":"t","user":{"email":"a@x","name":""}})")},
       "the server answered for the app, not a computer"},
      {{raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})")},
       "the server said: the store is broken"},
  };
  for (const auto& c : cases) {
    // The first reply answers the link start and the others answer the polls, one each and in
    // order.
    std::vector<std::string> replies = {link_started()};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    CannedServer server(replies);
    auto linked = run(link_device(server.url() + "/", "PC", "246810", base::CancellationToken()));
    ASSERT_FALSE(linked.ok()) << c.error;
    EXPECT_EQ(linked.error().to_string(), c.error);
    auto requests = server.requests();
    // As many requests as replies shows that polling went on after an unanswered or pending poll
    // and stopped at the reply that ended it. In the first case that is one start and two polls.
    // It also makes requests[0] safe to read.
    ASSERT_EQ(requests.size(), replies.size());
    // The server was given with a "/" at its end, yet the path starts with a single one.
    EXPECT_EQ(requests[0].rfind("POST /api/devices/link HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find(R"({"name":"PC","os":"Windows","protocol":1})"), std::string::npos) << requests[0];
    EXPECT_FALSE(on());
  }
}

TEST_F(DeviceLink, AnApprovalStoresTheKeyNotThePinAndASecondEnableIsRefused) {
  CannedServer server({link_started(), link_status(R"({"status":"approved","device":"d_7","token":"tvd_x",)"
                                         R"("owner":{"email":"ann@x","name":"Ann"}})")});
  const std::string given = server.url() + "/";
  auto linked = run(link_device(given, "Office", "246810", base::CancellationToken()));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  proto::remote::Saved expected;
  // The address is stored as it was given, with its "/".
  expected.server = given;
  expected.device = "d_7";
  expected.token = "tvd_x";
  // The key depends on the device id as well as the PIN, so it can be derived only once the
  // approval has brought the id.
  expected.pin_key = session::derive_pin_key("d_7", "246810");
  expected.name = "Office";
  expected.owner = "ann@x";
  EXPECT_EQ(*linked, expected);
  auto loaded = load_remote_settings();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, expected);
  std::ifstream in(dir_ / "config" / "remote.json");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("246810"), std::string::npos);

  auto again = run(link_device(given, "Office", "246810", base::CancellationToken()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "remote access is already on: \"Office\" on ann@x's account");
  // Still the start and the poll of the first link: the second call is refused from the stored
  // settings before it asks the server anything.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tolvexan::desktop
