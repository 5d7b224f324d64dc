// The computer link of `remote enable` against a canned server: every end
// of the flow, and what remote.json then holds.
#include "desktop/remote_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../../tests/support/canned_http.hpp"
#include "desktop/remote_settings.hpp"
#include "host/pin_proof.hpp"
#include "scoped_env.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;
using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;

// Drives link_device to its end on a short-lived runtime, then checks its result, the requests the
// server recorded and the remote.json on disk. Each test gives CannedServer the link-start reply
// first and the poll replies after it, in the order the flow asks for them. The fixture must have
// set the settings folder and PATH before run starts the task; run blocks the test's thread until
// the task has a result.
template <typename T>
T run(base::Task<T> task) {
  base::Runtime rt(2);
  return rt.block_on(std::move(task));
}

// The interval of 0 spares the tests a wait between polls. The expires_at of 1 does not end the
// flow: the cases still expect polls after it, and expiry comes from a status reply.
std::string started() {
  return raw_reply(200, "OK",
                   R"({"code":"ABCD2345","poll":"p-1","url":"http://127.0.0.1:1/link?code=ABCD2345",)"
                   R"("expires_at":1,"interval":0})");
}
std::string status(std::string_view json) { return raw_reply(200, "OK", json); }

class DeviceLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_link_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "config").string());
    // A stub that reports success and does nothing; its folder comes first in PATH, so a lookup
    // there finds it before an installed xdg-open and no browser opens.
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool on() const { return fs::exists(dir_ / "config" / "remote.json"); }

  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(DeviceLink, EveryEndButTheApprovalWritesNothing) {
  struct Case {
    std::vector<std::string> replies;  // after the link start
    std::string error;
  };
  const std::vector<Case> cases = {
      // An unanswered poll is tried again after the interval.
      {{"", status(R"({"status":"denied"})")}, "the code was refused in the browser"},
      {{status(R"({"status":"pending"})"), status(R"({"status":"expired"})")}, "the code expired; try again"},
      {{status(R"({"status":"signed_in","token":"t","user":{"email":"a@x","name":""}})")},
       "the server answered for the app, not a computer"},
      {{raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})")},
       R"(the server said: {"error":"the store is broken"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> replies = {started()};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    CannedServer server(replies);
    auto linked = run(link_device(server.url() + "/", "PC", "246810", base::CancellationToken()));
    ASSERT_FALSE(linked.ok()) << c.error;
    EXPECT_EQ(linked.error().to_string(), c.error);
    auto requests = server.requests();
    // Every reply must be matched by one request: the first case has the start and two polls, so
    // 3. A missing retry or a poll after the end would change the count.
    ASSERT_EQ(requests.size(), replies.size());
    // The server address was passed with a trailing slash, so a doubled slash in the path would
    // fail here.
    EXPECT_EQ(requests[0].rfind("POST /api/devices/link HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find(R"({"name":"PC","os":"Windows","protocol":1})"), std::string::npos) << requests[0];
    EXPECT_FALSE(on());
  }
}

TEST_F(DeviceLink, AnApprovalStoresTheKeyNotThePinAndASecondEnableIsRefused) {
  CannedServer server({started(), status(R"({"status":"approved","device":"d_7","token":"tvd_x",)"
                                         R"("owner":{"email":"ann@x","name":"Ann"}})")});
  const std::string given = server.url() + "/";
  auto linked = run(link_device(given, "Office", "246810", base::CancellationToken()));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  proto::remote::Saved expected;
  expected.server = given;
  expected.device = "d_7";
  expected.token = "tvd_x";
  // The key depends on the device id as well as the PIN, so it can only be derived once the
  // approval has named the device.
  expected.pin_key = host::derive_pin_key("d_7", "246810");
  expected.name = "Office";
  expected.owner = "ann@x";
  EXPECT_EQ(*linked, expected);
  auto loaded = load_remote_settings();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, expected);
  std::ifstream in(dir_ / "config" / "remote.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("246810"), std::string::npos);

  auto again = run(link_device(given, "Office", "246810", base::CancellationToken()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "remote access is already on: \"Office\" on ann@x's account");
  // Still the start and the one poll of the first link: the second call was refused without a
  // request to the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tolvexan::desktop
