// The remote-access link loop against tolvexan-server: online, a viewer and
// a second one turned away as busy, the server's restart, the removal.
#include <cstdio>
#include <filesystem>

#include "e2e_support.hpp"
#include "host/remote.hpp"

namespace tolvexan::e2e {
namespace {

std::optional<host::HostEvent> next_event(host::HostEventReceiver& events, Clock::duration limit = 20s) {
  return events.recv_blocking(limit);
}

TEST(RemoteAccess, ServesViewersComesBackAfterARestartAndEndsWhenRemoved) {
  const auto state =
      std::filesystem::temp_directory_path() / ("tolvexan-remote-test-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(state);
  Server server(0, state.string());
  ASSERT_FALSE(server.url().empty());
  base::Runtime rt(2);
  const auto device = rt.block_on(link(server.port(), true, "owner@example.com", "Olga"));
  const auto app = rt.block_on(link(server.port(), false, "owner@example.com", "Olga"));
  ASSERT_FALSE(device.token.empty());
  ASSERT_FALSE(device.device.empty());

  for (const auto& [k, v] : test_env()) ::setenv(k.c_str(), v.c_str(), 1);
  host::RemoteHostSettings settings;
  settings.config.server = server.url();
  settings.config.name = "Test PC";
  settings.config.os = "Windows";
  settings.config.capture = host::CaptureSource::synthetic(320, 240, 10);
  settings.config.input = host::RecorderHandles();
  settings.device_id = device.device;
  settings.device_token = device.token;
  settings.pin_key = "pin-key";
  auto events = base::unbounded_channel<host::HostEvent>();
  auto disconnects = base::unbounded_channel<base::Unit>();
  base::CancellationToken stop;
  auto loop = rt.spawn(host::run_remote_access_loop(settings, std::move(events.first), stop,
                                                    std::make_shared<host::DisconnectReceiver>(std::move(disconnects.second))));

  auto e = next_event(events.second);
  ASSERT_TRUE(e && e->get<host::HostEvent::Online>());

  // A viewer is let in at once (the PIN admits it); a second one is busy.
  Viewer first(rt, server.port(), app.token);
  ASSERT_TRUE(first.connect_device(device.device));
  auto accepted = first.next_signal();
  ASSERT_TRUE(accepted && accepted->get<proto::Signal::Accepted>()) << (accepted ? accepted->to_json() : "");
  Viewer second(rt, server.port(), app.token);
  ASSERT_TRUE(second.connect_device(device.device));
  auto busy = second.next_signal();
  ASSERT_TRUE(busy && busy->get<proto::Signal::Declined>()) << (busy ? busy->to_json() : "");
  EXPECT_EQ(busy->get<proto::Signal::Declined>()->reason, std::optional<std::string>("busy"));

  // The first one connects without a screen (as the shell command does):
  // the peer is built and answers; Connected waits for the PIN.
  ASSERT_TRUE(first.offer(false));
  ASSERT_TRUE(first.wait_connected());
  e = next_event(events.second);
  ASSERT_TRUE(e && e->get<host::HostEvent::Connecting>());
  EXPECT_EQ(e->get<host::HostEvent::Connecting>()->helper.email, "owner@example.com");

  // The person at the computer ends it.
  disconnects.first.send(base::Unit{});
  auto bye = first.next_signal();
  ASSERT_TRUE(bye && bye->get<proto::Signal::Bye>()) << (bye ? bye->to_json() : "");
  EXPECT_EQ(bye->get<proto::Signal::Bye>()->reason,
            std::optional<std::string>("The person at the computer ended the session."));
  e = next_event(events.second);
  ASSERT_TRUE(e && e->get<host::HostEvent::Ended>());
  EXPECT_EQ(e->get<host::HostEvent::Ended>()->text, "You disconnected them.");

  // The server goes away and comes back on the same port: the loop reports
  // the loss and is online again within its first waits.
  server.restart();
  e = next_event(events.second);
  ASSERT_TRUE(e && e->get<host::HostEvent::Offline>());
  const auto back = Clock::now();
  for (;;) {
    e = next_event(events.second, 15s);
    ASSERT_TRUE(e);
    if (e->get<host::HostEvent::Online>()) break;
    ASSERT_TRUE(e->get<host::HostEvent::Offline>());
  }
  EXPECT_LT(Clock::now() - back, 10s);

  // Removed from the account: the loop ends with Removed.
  auto removed = rt.block_on(rest(server.port(), st::http::verb::delete_, "/api/device", {}, device.token));
  EXPECT_EQ(removed.status, 200u) << removed.body;
  ASSERT_TRUE(loop.wait_blocking_for(20s));
  auto joined = loop.join_blocking();
  ASSERT_TRUE(joined.ok());
  auto result = *joined;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(host::is_removed(result.error()));
  EXPECT_EQ(result.error().message(),
            "this computer was removed from its account; run `tolvexan remote enable` to add it again");
  std::filesystem::remove(state);
}

TEST(RemoteAccess, AnUnknownDeviceTokenIsRemovedAtOnceAndStopEndsTheWaits) {
  Server server;
  base::Runtime rt(2);
  host::RemoteHostSettings settings;
  settings.config.server = server.url();
  settings.config.capture = host::CaptureSource::synthetic(320, 240, 10);
  settings.device_token = "tvd_not-a-token";
  auto events = base::unbounded_channel<host::HostEvent>();
  auto disconnects = base::unbounded_channel<base::Unit>();
  base::CancellationToken stop;
  auto result = rt.block_on(host::run_remote_access_loop(settings, events.first, stop,
                                                     std::make_shared<host::DisconnectReceiver>(std::move(disconnects.second))));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(host::is_removed(result.error()));
  EXPECT_FALSE(events.second.try_recv().has_value());

  // Unreachable: Offline "Could not reach the server: ..." and a wait that
  // the stop signal ends at once.
  server.stop();
  auto more = base::unbounded_channel<base::Unit>();
  auto loop = rt.spawn(host::run_remote_access_loop(
      settings, events.first, stop, std::make_shared<host::DisconnectReceiver>(std::move(more.second))));
  auto e = next_event(events.second);
  ASSERT_TRUE(e && e->get<host::HostEvent::Offline>());
  EXPECT_EQ(e->get<host::HostEvent::Offline>()->text.rfind("Could not reach the server: ", 0), 0u);
  stop.cancel();
  ASSERT_TRUE(loop.wait_blocking_for(5s));
  auto joined = loop.join_blocking();
  EXPECT_TRUE(joined.ok() && joined->ok());
}

}  // namespace
}  // namespace tolvexan::e2e

namespace tolvexan::e2e {
namespace {

base::Task<Result<proto::LinkStarted>> start_link(std::uint16_t port) {
  proto::ClientInfo info;
  info.name = "Test PC";
  std::string target = "/api/devices/link", body = info.to_json();
  auto reply = co_await rest(port, st::http::verb::post, target, body);
  co_return proto::LinkStarted::from_json(reply.body);
}

TEST(LinkPoll, WaitsForTheDecisionAndCanBeCancelled) {
  Server server;
  base::Runtime rt(2);
  auto started = rt.block_on(start_link(server.port()));
  ASSERT_TRUE(started.ok());
  started->interval = 0;  // taken as 1 s

  // Cancelled before the first interval: no request at all.
  base::CancellationToken cancel;
  cancel.cancel();
  auto cancelled = rt.block_on(host::poll_link_status(server.url(), *started, cancel));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "cancelled");

  // Pending until the owner approves in the browser.
  auto polling = start(rt, host::poll_link_status(server.url(), *started, base::CancellationToken()));
  std::string form = "code=" + started->code + "&email=owner@example.com&name=Olga&decision=approve";
  auto approved = rt.block_on(st::request(server.port(), st::http::verb::post, "/link", form,
                                          "application/x-www-form-urlencoded"));
  EXPECT_EQ(approved.status, 200u);
  ASSERT_TRUE(polling.wait_blocking_for(10s));
  auto status = polling.join_blocking();
  ASSERT_TRUE(status.ok() && status->has_value() && (*status)->ok());
  EXPECT_TRUE((**status)->get<proto::LinkStatus::Approved>());

  // A poll handle the server does not know: its refusal, by the error's text.
  proto::LinkStarted unknown = *started;
  unknown.poll = "tvp_unknown";
  auto refused = rt.block_on(host::poll_link_status(server.url(), unknown, base::CancellationToken()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the server said: unknown link");
}

}  // namespace
}  // namespace tolvexan::e2e
