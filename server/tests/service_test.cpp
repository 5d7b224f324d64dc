#include "server/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "server/secrets.hpp"
#include "test_codec.hpp"

namespace tolvexan::server {
namespace {

using testing::LineCodec;
using testing::RecordingPeer;

constexpr std::int64_t T0 = 1'800'000'000;

template <typename T>
const T& ok(const ApiResult<T>& r) {
  if (auto* f = std::get_if<ApiFailure>(&r)) ADD_FAILURE() << f->status << " " << f->message;
  return std::get<T>(r);
}

template <typename T>
ApiFailure failure(const ApiResult<T>& r) {
  EXPECT_TRUE(std::holds_alternative<ApiFailure>(r));
  return std::holds_alternative<ApiFailure>(r) ? std::get<ApiFailure>(r) : ApiFailure{0, ""};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_crypto().ok());
    dir_ = std::filesystem::temp_directory_path() /
           ("tvx-service-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    service_ = make();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Service> make() {
    ServiceOptions o;
    o.state_file = dir_ / "state";
    o.public_url = "http://127.0.0.1:1/";
    o.ice_servers = {IceServerConfig{{"stun:127.0.0.1:3478"}, {}, {}}};
    auto s = std::make_unique<Service>(o, std::make_unique<LineCodec>());
    EXPECT_TRUE(s->load().ok());
    return s;
  }

  // Runs a link through the approval page's decision; answers the token.
  LinkOutcome link(LinkKind kind, const std::string& name, const std::string& email, std::int64_t now = T0) {
    LinkInfo info = service_->start_link(kind, name, "Windows", now);
    EXPECT_EQ(info.url, "http://127.0.0.1:1/link?code=" + info.code);
    EXPECT_EQ(ok(service_->poll_link(info.poll, now)).state, LinkState::pending);
    ok(service_->decide_link(info.code.substr(0, 4) + "-" + info.code.substr(4), email, "Ann", true, now));
    return ok(service_->poll_link(info.poll, now + 1));
  }

  std::filesystem::path dir_;
  std::unique_ptr<Service> service_;
};

// A state file in a folder that is not there yet: the folders are made at
// start, for this user only, and the first approval is saved in them; a
// state that can't be kept there stops the start with why.
TEST_F(ServiceTest, AStateInAMissingFolderIsMadeAtStartOrRefusedThen) {
  ServiceOptions o;
  o.state_file = dir_ / "new" / "deeper" / "state";
  o.public_url = "http://127.0.0.1:1/";
  service_ = std::make_unique<Service>(o, std::make_unique<LineCodec>());
  ASSERT_TRUE(service_->load().ok());
  for (const auto& made : {dir_ / "new", dir_ / "new" / "deeper"}) {
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "new" / "deeper"),
                          std::filesystem::directory_iterator()), 0) << "the trial file stayed";
  link(LinkKind::app, "LAPTOP", "ann@example.com");
  EXPECT_TRUE(std::filesystem::exists(o.state_file));

  std::ofstream(dir_ / "plain") << "a file, not a folder";
  o.state_file = dir_ / "plain" / "state";
  auto refused = Service(o, std::make_unique<LineCodec>()).load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "the state can't be kept in " + o.state_file.string() + ": " + (dir_ / "plain").string() +
                " is not a folder");
}

TEST_F(ServiceTest, DeviceAndAppLinksGiveTheirOwnFinalStatus) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  EXPECT_EQ(device.state, LinkState::approved);
  EXPECT_EQ(device.person.email, "ann@example.com");
  EXPECT_EQ(device.person.name, "Ann");
  EXPECT_FALSE(device.device.empty());
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  EXPECT_EQ(app.state, LinkState::signed_in);
  EXPECT_NE(app.token, device.token);

  auto list = ok(service_->list_devices(app.token));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].record.id, device.device);
  EXPECT_EQ(list[0].record.name, "DESK");
  EXPECT_FALSE(list[0].online);
  // A device token is no app token, and the other way round.
  EXPECT_EQ(failure(service_->list_devices(device.token)).status, 401u);
  EXPECT_EQ(failure(service_->rename_device(app.token, "X", T0)).status, 401u);
}

TEST_F(ServiceTest, LinkDeniedExpiredAndUnknown) {
  LinkInfo denied = service_->start_link(LinkKind::app, "A", "Windows", T0);
  ok(service_->decide_link(denied.code, "", "", false, T0));
  EXPECT_EQ(ok(service_->poll_link(denied.poll, T0 + 2)).state, LinkState::denied);
  // A final answer is given once.
  EXPECT_EQ(failure(service_->poll_link(denied.poll, T0 + 3)).status, 404u);

  LinkInfo late = service_->start_link(LinkKind::device, "B", "Windows", T0);
  EXPECT_EQ(late.expires_at, T0 + 600);
  EXPECT_EQ(ok(service_->poll_link(late.poll, T0 + 599)).state, LinkState::pending);
  EXPECT_FALSE(service_->find_link(late.code, T0 + 600));
  EXPECT_EQ(failure(service_->decide_link(late.code, "a@b.c", "", true, T0 + 600)).status, 404u);
  EXPECT_EQ(ok(service_->poll_link(late.poll, T0 + 600)).state, LinkState::expired);

  EXPECT_EQ(failure(service_->poll_link("nonsense", T0)).status, 404u);
  LinkInfo bad = service_->start_link(LinkKind::device, "C", "Windows", T0);
  EXPECT_EQ(failure(service_->decide_link(bad.code, "not-an-address", "", true, T0)).status, 400u);
  EXPECT_EQ(failure(service_->decide_link(bad.code, "a@b.c", "x\ny", true, T0)).status, 400u);
  EXPECT_EQ(ok(service_->poll_link(bad.poll, T0)).state, LinkState::pending);
}

TEST_F(ServiceTest, RestartKeepsAccountsComputersAndSignInsButNoPlainTokens) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  ok(service_->rename_device(device.token, "  Office  ", T0));

  service_ = make();
  auto list = ok(service_->list_devices(app.token));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].record.name, "Office");
  EXPECT_EQ(list[0].record.owner, "ann@example.com");
  EXPECT_TRUE(std::holds_alternative<HostGrant>(service_->authorize_host(device.token, T0)));

  std::ifstream in(dir_ / "state");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(device.token), std::string::npos);
  EXPECT_EQ(text.find(app.token), std::string::npos);
  EXPECT_NE(text.find(hash_token(app.token)), std::string::npos);
}

TEST_F(ServiceTest, RenameTellsTheConnectedHostAndRemovalEndsIt) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  auto host = std::make_shared<RecordingPeer>();
  auto grant = ok(service_->authorize_host(device.token, T0));
  ConnId conn = service_->attach_host(grant, host, T0);
  EXPECT_EQ(host->frames, (std::vector<std::string>{"welcome|-|-", "host_name|DESK"}));
  EXPECT_TRUE(ok(service_->list_devices(app.token))[0].online);

  EXPECT_EQ(ok(service_->rename_device(device.token, "Office", T0)), "Office");
  EXPECT_EQ(host->last(), "host_name|Office");
  ok(service_->rename_device(device.token, "Office", T0));
  EXPECT_EQ(host->frames.size(), 3u);  // the same name again tells nothing
  EXPECT_EQ(failure(service_->rename_device(device.token, "   ", T0)).status, 400u);

  // A viewer is connected when the computer is removed: it hears a bye.
  Joined joined = ok(service_->connect(app.token, device.device, "127.0.0.1", T0));
  auto viewer = std::make_shared<RecordingPeer>();
  service_->attach_viewer(joined.session, viewer, T0);
  ok(service_->remove_device(device.token, T0));
  EXPECT_EQ(host->last(), "error|device removed");
  EXPECT_TRUE(host->closed);
  EXPECT_EQ(viewer->last(), "bye|" + joined.session + "|The computer was removed from its account.");
  service_->host_closed(conn, T0);
  EXPECT_TRUE(ok(service_->list_devices(app.token)).empty());
  EXPECT_EQ(failure(service_->authorize_host(device.token, T0)).status, 401u);
  EXPECT_EQ(failure(service_->remove_device(device.token, T0)).status, 401u);

  ok(service_->sign_out_app(app.token));
  EXPECT_EQ(failure(service_->list_devices(app.token)).status, 401u);
}

TEST_F(ServiceTest, SupportCodeSessionIsRelayedBySession) {
  auto app = link(LinkKind::app, "HELPER", "helper@example.com");
  NewCode code = service_->new_support_code("Bob's PC", "Windows", T0);
  EXPECT_EQ(code.code.size(), 12u);
  EXPECT_EQ(code.expires_at, T0 + 300);  // the five minutes that the host's texts give
  auto host = std::make_shared<RecordingPeer>();
  ConnId hc = service_->attach_host(ok(service_->authorize_host(code.ticket, T0)), host, T0);
  EXPECT_EQ(host->last(), "welcome|" + code.code + "|" + std::to_string(T0 + 300));

  EXPECT_EQ(failure(service_->join(std::nullopt, code.code, "127.0.0.1", T0)).status, 401u);
  Joined joined = ok(service_->join(app.token, code.code, "127.0.0.1", T0));
  ASSERT_EQ(joined.ice_servers.size(), 1u);
  // One code, one join.
  EXPECT_EQ(failure(service_->join(app.token, code.code, "127.0.0.1", T0)).status, 404u);

  EXPECT_EQ(service_->authorize_viewer(std::string("wrong"), joined.session), ViewerGrant::refused);
  EXPECT_EQ(service_->authorize_viewer(app.token, "s_nothing"), ViewerGrant::unknown_session);
  ASSERT_EQ(service_->authorize_viewer(app.token, joined.session), ViewerGrant::allowed);
  auto viewer = std::make_shared<RecordingPeer>();
  ConnId vc = service_->attach_viewer(joined.session, viewer, T0);
  const std::string& s = joined.session;
  EXPECT_EQ(host->last(), "connect_request|" + s + "|helper@example.com|1");

  // Nothing passes before the host accepted.
  service_->viewer_frame(vc, "offer|" + s + "|early", T0);
  EXPECT_EQ(host->last(), "connect_request|" + s + "|helper@example.com|1");
  service_->host_frame(hc, "accept|" + s, T0);
  EXPECT_EQ(viewer->last(), "accepted|" + s + "|Bob's PC|Windows");
  service_->viewer_frame(vc, "offer|" + s + "|sdp", T0);
  EXPECT_EQ(host->last(), "offer|" + s + "|sdp");
  service_->host_frame(hc, "answer|" + s + "|sdp", T0);
  EXPECT_EQ(viewer->last(), "answer|" + s + "|sdp");
  service_->host_frame(hc, "candidate|" + s + "|c1", T0);
  EXPECT_EQ(viewer->last(), "candidate|" + s + "|c1");
  // A viewer speaks for its own session only; a host for its own sessions.
  service_->viewer_frame(vc, "candidate|other|c2", T0);
  EXPECT_EQ(host->last(), "offer|" + s + "|sdp");
  service_->host_frame(hc, "candidate|other|c3", T0);
  EXPECT_EQ(viewer->last(), "candidate|" + s + "|c1");

  service_->viewer_frame(vc, "bye|" + s, T0);
  EXPECT_EQ(host->last(), "bye|" + s);
  service_->viewer_closed(vc, T0);
  EXPECT_EQ(service_->live_sessions(), 0u);
  // Once used, the code does not expire on its host.
  service_->tick(T0 + 601);
  EXPECT_FALSE(host->closed);
  service_->host_closed(hc, T0 + 601);
}

TEST_F(ServiceTest, UnusedSupportCodeExpiresOnItsHost) {
  NewCode code = service_->new_support_code("PC", "Windows", T0);
  auto host = std::make_shared<RecordingPeer>();
  service_->attach_host(ok(service_->authorize_host(code.ticket, T0)), host, T0);
  service_->tick(T0 + 299);
  EXPECT_FALSE(host->closed);
  service_->tick(T0 + 300);
  EXPECT_EQ(host->last(), "error|code expired");
  EXPECT_TRUE(host->closed);
  EXPECT_EQ(failure(service_->authorize_host(code.ticket, T0 + 301)).status, 401u);
}

TEST_F(ServiceTest, BusyHostDeclinesASecondViewerAndDisconnectsEndSessions) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  auto host = std::make_shared<RecordingPeer>();
  ConnId hc = service_->attach_host(ok(service_->authorize_host(device.token, T0)), host, T0);
  Joined first = ok(service_->connect(app.token, device.device, "127.0.0.1", T0));
  Joined second = ok(service_->connect(app.token, device.device, "127.0.0.1", T0));
  auto v1 = std::make_shared<RecordingPeer>();
  auto v2 = std::make_shared<RecordingPeer>();
  service_->attach_viewer(first.session, v1, T0);
  ConnId c2 = service_->attach_viewer(second.session, v2, T0);
  EXPECT_EQ(host->last(), "connect_request|" + second.session + "|ann@example.com|1");
  service_->host_frame(hc, "accept|" + first.session, T0);
  service_->host_frame(hc, "decline|" + second.session + "|busy", T0);
  EXPECT_EQ(v2->last(), "declined|" + second.session + "|busy");
  EXPECT_EQ(v1->last(), "accepted|" + first.session + "|DESK|Windows");
  service_->viewer_closed(c2, T0);

  // The host's socket goes: the viewer hears a bye; the computer is offline.
  service_->host_closed(hc, T0 + 5);
  EXPECT_EQ(v1->last(), "bye|" + first.session + "|The other computer lost its connection to the server.");
  EXPECT_EQ(failure(service_->connect(app.token, device.device, "127.0.0.1", T0)).status, 409u);
  EXPECT_EQ(ok(service_->list_devices(app.token))[0].record.last_seen_at, T0 + 5);

  // An unreadable frame closes that socket with the reason.
  auto again = std::make_shared<RecordingPeer>();
  ConnId hc2 = service_->attach_host(ok(service_->authorize_host(device.token, T0)), again, T0);
  service_->host_frame(hc2, "ping|x", T0);
  EXPECT_TRUE(again->closed);
  EXPECT_EQ(again->reason, "unreadable message: unknown variant `ping`");
}

// Two copies of one computer online at once: the newer connection takes the
// computer over, with its name intact, and then holds it; the older copy,
// coming back, is refused until the newer one has gone.
TEST_F(ServiceTest, ANewerConnectionOfAComputerHoldsIt) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  auto older = std::make_shared<RecordingPeer>();
  ConnId first = service_->attach_host(ok(service_->authorize_host(device.token, T0)), older, T0);
  Joined joined = ok(service_->connect(app.token, device.device, "127.0.0.1", T0));
  auto viewer = std::make_shared<RecordingPeer>();
  service_->attach_viewer(joined.session, viewer, T0);
  // A check that passed before the takeover, its upgrade still under way.
  HostGrant passed_before = ok(service_->authorize_host(device.token, T0));

  auto newer = std::make_shared<RecordingPeer>();
  ConnId second = service_->attach_host(ok(service_->authorize_host(device.token, T0 + 1)), newer, T0 + 1);
  EXPECT_EQ(newer->frames, (std::vector<std::string>{"welcome|-|-", "host_name|DESK"}));
  EXPECT_EQ(older->last(), "error|replaced by a newer connection");
  EXPECT_TRUE(older->closed);
  EXPECT_EQ(viewer->last(), "bye|" + joined.session + "|The other computer lost its connection to the server.");
  auto list = ok(service_->list_devices(app.token));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].record.name, "DESK");
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[0].record.last_seen_at, T0 + 1);
  // The older socket's end, reported later, leaves the newer one online.
  service_->host_closed(first, T0 + 2);
  EXPECT_TRUE(ok(service_->list_devices(app.token))[0].online);
  ok(service_->rename_device(device.token, "Office", T0 + 2));
  EXPECT_EQ(newer->last(), "host_name|Office");

  // The older copy comes back, at the upgrade or after it: refused.
  EXPECT_EQ(failure(service_->authorize_host(device.token, T0 + 3)).status, 409u);
  auto again = std::make_shared<RecordingPeer>();
  EXPECT_EQ(service_->attach_host(passed_before, again, T0 + 3), 0u);
  EXPECT_EQ(again->frames, std::vector<std::string>{"error|this computer is online from another connection"});
  EXPECT_TRUE(again->closed);
  EXPECT_FALSE(newer->closed);
  Joined reached = ok(service_->connect(app.token, device.device, "127.0.0.1", T0 + 3));
  service_->attach_viewer(reached.session, std::make_shared<RecordingPeer>(), T0 + 3);
  EXPECT_EQ(newer->last(), "connect_request|" + reached.session + "|ann@example.com|1");

  // Once the newer one has gone, the computer is free for the next.
  service_->host_closed(second, T0 + 4);
  auto back = std::make_shared<RecordingPeer>();
  service_->attach_host(ok(service_->authorize_host(device.token, T0 + 5)), back, T0 + 5);
  EXPECT_EQ(back->frames, (std::vector<std::string>{"welcome|-|-", "host_name|Office"}));
}

// The connection that took a computer over and holds it is asked, when the
// computer's next connection comes, whether it is still there: answering in
// time (a pong, or any frame), it keeps the computer; silent for the time it
// has, it no longer holds it and the newcomer takes the computer over.
TEST_F(ServiceTest, AHolderThatNoLongerAnswersLetsItsComputerGo) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  auto older = std::make_shared<RecordingPeer>();
  service_->attach_host(ok(service_->authorize_host(device.token, T0)), older, T0);
  // A first connection holds nothing against a newer one: nobody is asked.
  EXPECT_EQ(service_->ask_holder(device.token, T0), 0u);
  EXPECT_EQ(older->pings, 0);
  auto holder = std::make_shared<RecordingPeer>();
  ConnId held = service_->attach_host(ok(service_->authorize_host(device.token, T0)), holder, T0);
  EXPECT_EQ(service_->ask_holder(std::string("tvd_unknown"), T0), 0u);

  struct Answer {
    const char* what;
    std::function<void(std::int64_t)> answer;  // none: silent
  };
  const std::vector<Answer> answers = {
      {"a pong", [&](std::int64_t at) { service_->host_heard(held, at); }},
      {"a frame", [&](std::int64_t at) { service_->host_frame(held, "bye|s_none", at); }},
  };
  std::int64_t t = T0 + 10;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    const int pings = holder->pings;
    EXPECT_EQ(failure(service_->authorize_host(device.token, t)).status, 409u);
    EXPECT_EQ(service_->ask_holder(device.token, t), held);
    EXPECT_EQ(service_->ask_holder(device.token, t + 1), held);  // one question at a time
    EXPECT_EQ(holder->pings, pings + 1);
    EXPECT_TRUE(service_->holder_asked(held));
    a.answer(t + 2);
    EXPECT_FALSE(service_->holder_asked(held));
    EXPECT_EQ(failure(service_->authorize_host(device.token, t + 60)).status, 409u);
    t += 100;
  }
  EXPECT_FALSE(holder->closed);

  // Silent: refused until its time to answer is up, then taken over.
  const std::int64_t answer_time = service_->options().holder_answer_time;
  const std::int64_t u = t + answer_time;
  EXPECT_EQ(service_->ask_holder(device.token, t), held);
  EXPECT_EQ(failure(service_->authorize_host(device.token, t + answer_time - 1)).status, 409u);
  auto newcomer = std::make_shared<RecordingPeer>();
  ConnId taken = service_->attach_host(ok(service_->authorize_host(device.token, u)), newcomer, u);
  EXPECT_EQ(newcomer->frames, (std::vector<std::string>{"welcome|-|-", "host_name|DESK"}));
  EXPECT_EQ(holder->last(), "error|replaced by a newer connection");
  EXPECT_TRUE(holder->closed);
  EXPECT_FALSE(service_->holder_asked(held));
  // The newcomer holds the computer in its turn, and a viewer reaches it.
  service_->host_closed(held, u);
  EXPECT_EQ(failure(service_->authorize_host(device.token, u)).status, 409u);
  EXPECT_EQ(service_->ask_holder(device.token, u), taken);
  EXPECT_EQ(newcomer->pings, 1);
  Joined joined = ok(service_->connect(app.token, device.device, "127.0.0.1", u));
  service_->attach_viewer(joined.session, std::make_shared<RecordingPeer>(), u);
  EXPECT_EQ(newcomer->last(), "connect_request|" + joined.session + "|ann@example.com|1");
}

// A code waits only while its host is there: shares that ended leave their
// address room for the next, whose session goes live; codes that wait still
// fill it.
TEST_F(ServiceTest, OnlyCodesWithTheirHostCountAgainstTheirAddress) {
  auto app = link(LinkKind::app, "HELPER", "helper@example.com");
  struct Share {
    NewCode code;
    std::shared_ptr<RecordingPeer> host;
    ConnId conn = 0;
  };
  auto share = [&](const std::string& address) {
    Share s{service_->new_support_code("PC", "Windows", T0, address), std::make_shared<RecordingPeer>(), 0};
    s.conn = service_->attach_host(ok(service_->authorize_host(s.code.ticket, T0)), s.host, T0);
    return s;
  };
  const std::string office = "10.0.0.7";
  for (int i = 0; i < 101; ++i) {
    ASSERT_FALSE(service_->no_room_for_code(office)) << "share " << i;
    Share ended = share(office);
    service_->host_closed(ended.conn, T0);
    if (i == 0) {
      EXPECT_EQ(failure(service_->join(app.token, ended.code.code, office, T0)).status, 404u);
    }
  }
  ASSERT_FALSE(service_->no_room_for_code(office));
  Share next = share(office);
  Joined joined = ok(service_->join(app.token, next.code.code, office, T0));
  auto viewer = std::make_shared<RecordingPeer>();
  service_->attach_viewer(joined.session, viewer, T0);
  service_->host_frame(next.conn, "accept|" + joined.session, T0);
  EXPECT_EQ(viewer->last(), "accepted|" + joined.session + "|PC|Windows");

  const std::string busy = "10.0.0.8";
  std::vector<Share> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(share(busy));
  auto refused = service_->no_room_for_code(busy);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429u);
  EXPECT_EQ(refused->message, "too many support codes from this address are waiting; try again in a few minutes");
  // A second connection of a waiting code takes the code over, which still
  // waits, now on it.
  auto newer = std::make_shared<RecordingPeer>();
  ConnId taken = service_->attach_host(ok(service_->authorize_host(waiting[0].code.ticket, T0)), newer, T0);
  EXPECT_TRUE(waiting[0].host->closed);
  EXPECT_EQ(newer->last(), "welcome|" + waiting[0].code.code + "|" + std::to_string(T0 + 300));
  service_->host_closed(waiting[0].conn, T0);
  EXPECT_TRUE(service_->no_room_for_code(busy));
  Joined reached = ok(service_->join(app.token, waiting[0].code.code, busy, T0));
  service_->attach_viewer(reached.session, std::make_shared<RecordingPeer>(), T0);
  EXPECT_EQ(newer->last(), "connect_request|" + reached.session + "|helper@example.com|1");

  service_->host_closed(taken, T0 + 1);
  EXPECT_FALSE(service_->no_room_for_code(busy));
}

// A code whose host does not open its signalling soon after asking for it
// (a share that died between its two steps) stops counting against its
// address, and still serves its host if that comes, counting again then.
TEST_F(ServiceTest, CodesWhoseHostNeverCameStopCountingAgainstTheirAddress) {
  auto app = link(LinkKind::app, "HELPER", "helper@example.com");
  const std::string address = "10.0.3.1";
  std::vector<NewCode> unopened;
  for (int i = 0; i < 100; ++i) unopened.push_back(service_->new_support_code("PC", "Windows", T0, address));
  service_->tick(T0 + 29);
  ASSERT_TRUE(service_->no_room_for_code(address));
  service_->tick(T0 + 30);
  EXPECT_FALSE(service_->no_room_for_code(address));

  for (int i = 0; i < 99; ++i) service_->new_support_code("PC", "Windows", T0 + 60, address);
  EXPECT_FALSE(service_->no_room_for_code(address));
  auto host = std::make_shared<RecordingPeer>();
  ConnId conn = service_->attach_host(ok(service_->authorize_host(unopened[0].ticket, T0 + 60)), host, T0 + 60);
  EXPECT_EQ(host->last(), "welcome|" + unopened[0].code + "|" + std::to_string(T0 + 300));
  EXPECT_TRUE(service_->no_room_for_code(address));
  service_->tick(T0 + 89);  // its host here, it goes on counting
  EXPECT_TRUE(service_->no_room_for_code(address));
  Joined joined = ok(service_->join(app.token, unopened[0].code, address, T0 + 89));
  service_->attach_viewer(joined.session, std::make_shared<RecordingPeer>(), T0 + 89);
  EXPECT_EQ(host->last(), "connect_request|" + joined.session + "|helper@example.com|1");
  service_->host_closed(conn, T0 + 89);
  EXPECT_FALSE(service_->no_room_for_code(address));
  // Past its lifetime a code is gone, its host or not.
  EXPECT_EQ(failure(service_->authorize_host(unopened[1].ticket, T0 + 300)).status, 401u);
}

// Computer links and app sign-ins past their time wait for nothing: they no
// longer count against their address, though a late poll is still answered.
TEST_F(ServiceTest, LinksPastTheirTimeNoLongerCountAgainstTheirAddress) {
  for (LinkKind kind : {LinkKind::device, LinkKind::app}) {
    const std::string address = kind == LinkKind::app ? "10.0.1.1" : "10.0.2.1";
    std::vector<LinkInfo> started;
    for (int i = 0; i < 100; ++i) started.push_back(service_->start_link(kind, "PC", "Windows", T0, address));
    service_->tick(T0 + 599);
    auto refused = service_->no_room_for_link(kind, address);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429u);
    service_->tick(T0 + 600);
    EXPECT_FALSE(service_->no_room_for_link(kind, address));
    EXPECT_EQ(ok(service_->poll_link(started.front().poll, T0 + 601)).state, LinkState::expired);
    for (int i = 0; i < 100; ++i) service_->start_link(kind, "PC", "Windows", T0 + 601, address);
    EXPECT_TRUE(service_->no_room_for_link(kind, address));
  }
}

TEST_F(ServiceTest, ViewerWithAGoneSessionHearsUnknownSession) {
  auto device = link(LinkKind::device, "DESK", "ann@example.com");
  auto app = link(LinkKind::app, "LAPTOP", "ann@example.com");
  auto host = std::make_shared<RecordingPeer>();
  service_->attach_host(ok(service_->authorize_host(device.token, T0)), host, T0);
  Joined joined = ok(service_->connect(app.token, device.device, "127.0.0.1", T0));
  service_->tick(T0 + 60);  // never opened in time
  auto viewer = std::make_shared<RecordingPeer>();
  EXPECT_EQ(service_->attach_viewer(joined.session, viewer, T0 + 60), 0u);
  EXPECT_EQ(viewer->frames, std::vector<std::string>{"error|unknown session"});
  EXPECT_TRUE(viewer->closed);
}

TEST_F(ServiceTest, TooManyWrongCodesFromOneAddressGive429) {
  auto app = link(LinkKind::app, "HELPER", "helper@example.com");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(failure(service_->join(app.token, "000000000000", "10.0.0.1", T0)).status, 404u);
  EXPECT_EQ(failure(service_->join(app.token, "000000000000", "10.0.0.1", T0)).status, 429u);
  EXPECT_EQ(failure(service_->join(app.token, "000000000000", "10.0.0.2", T0)).status, 404u);
  EXPECT_EQ(failure(service_->join(app.token, "000000000000", "10.0.0.1", T0 + 600)).status, 404u);
}

}  // namespace
}  // namespace tolvexan::server
