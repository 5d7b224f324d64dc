/*
 * Keeps a computer reachable for remote access and polls the server while a device is being
 * linked. The main loop connects to signalling, serves one session on that connection, then
 * reports itself offline and waits with a growing delay before the next round. Being stopped or
 * losing the screen ends it with success, while removal of the computer ends it with an error of
 * its own kind. Waits are raced against the stop token, which is listed first so that index 0
 * means stopped.
 */
#include "host/remote.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/select.hpp"
#include "host/signalling.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::host {

namespace {
constexpr const char* kRemoteLog = "tolvexan_host::remote";

// (In an optional: what a race returns must be default-constructible.)
base::Task<std::optional<Result<base::net::WebSocket>>> connect_for_race(std::string server, std::string token) {
  co_return co_await connect_host_signalling(std::move(server), std::move(token));
}
}  // namespace

// The kind, not the text, is what tells a removal from other errors, so it has to match the test
// below.
Error removed_error() { return Error(std::string(kRemovedText), std::string(kRemovedKind)); }
bool is_removed(const Error& e) { return e.is(kRemovedKind); }

std::chrono::seconds Backoff::next() { return next(std::chrono::seconds(60)); }

std::chrono::seconds Backoff::next(std::chrono::seconds at_most) {
  // The cap also lowers the stored delay: at 40 s with a cap of 5 s this returns 5 and stores 10.
  // Without a lower cap, 32 s is followed by 60 s, not 64.
  const auto now = std::min(delay_, at_most);
  delay_ = std::min(now * 2, std::chrono::seconds(60));
  return now;
}

namespace {

base::Task<Result<void>> remote_access_loop(RemoteHostSettings settings, HostEventSender events,
                                            base::CancellationToken stop,
                                            std::shared_ptr<DisconnectReceiver> disconnect) {
  PinSettings pin;
  pin.device = settings.device_id;
  pin.pin_key = session::SecretText(settings.pin_key);
  // Created once, outside the loop, and shared by each session through the copied settings:
  // reconnecting does not clear the count of wrong PINs.
  pin.failures = std::make_shared<PinFailureLog>();
  const ApprovalCallback approval = allow_every_viewer();
  Backoff backoff;
  const std::string token = settings.device_token;
  // Started in a person's session (at login), remote access lives as long
  // as that session's screen: once it is gone the loop ends, as at a logout.
  auto screen = ScreenPresence::follow(settings.config.capture);
  // Nothing is returned both while the screen is there and when no screen is being followed, so in
  // the second case the loop is not tied to one.
  auto screen_gone_here = [&screen]() -> std::optional<std::string> {
    if (!screen) return std::nullopt;
    return screen->gone().borrow();
  };

  for (;;) {
    if (auto why = screen_gone_here()) {
      TVX_INFO(kRemoteLog, "the screen is gone ({}): remote access stops", *why);
      co_return Result<void>{};
    }
    auto connecting = connect_for_race(settings.config.server, token);
    auto stopped = stop.cancelled();
    auto raced = co_await base::select(std::move(stopped), std::move(connecting));
    if (raced.index() == 0) co_return Result<void>{};
    auto connection = std::move(*std::get<1>(std::move(raced)));

    std::string offline;
    auto wait_at_most = std::chrono::seconds(60);
    if (!connection.ok()) {
      const auto status = base::net::refused_upgrade_status(connection.error());
      // Retrying cannot help once the server refuses the token, so this ends the loop instead of
      // backing off.
      if (status == 401) co_return removed_error();
      // The server is there and another copy holds the computer: no network
      // to spare, and the computer should be back here soon after it ends.
      if (status == 409) wait_at_most = kHeldRetry;
      offline = "Could not reach the server: " + connection.error().to_string();
    } else {
      // Reset on connecting, not after a good session: a session that breaks off at once is
      // retried after the first delay again.
      backoff.reset();
      SessionArgs args;
      args.config = std::make_shared<const HostConfig>(settings.config);
      args.approval = approval;
      // Copied, like the other arguments, because the next round needs them again; only the
      // connection is given away.
      args.events = events;
      args.stop = stop;
      args.pin = pin;
      args.disconnect = disconnect;
      args.screen = screen;
      auto served = co_await serve_host_session(std::move(*connection), std::move(args));
      // The task the session leaves behind is awaited before the end is looked at, so this also
      // happens on the paths that return below.
      co_await await_task_up_to_two_seconds(std::move(served.second));
      // Refers into the result, of which only the second half was moved from.
      const HostSessionEnd& end = served.first;
      if (end.get<HostSessionEnd::StoppedHere>()) co_return Result<void>{};
      if (end.get<HostSessionEnd::Removed>()) co_return removed_error();
      // Must come before the plain Ended case, which leads to a retry.
      if (auto* ended = end.get<HostSessionEnd::Ended>(); ended && ended->screen_gone) {
        TVX_INFO(kRemoteLog, "{} Remote access stops.", ended->text);
        co_return Result<void>{};
      }
      if (auto* ended = end.get<HostSessionEnd::Ended>()) offline = ended->text;
      if (auto* failed = end.get<HostSessionEnd::Failed>()) offline = failed->text;
    }

    const auto delay = backoff.next(wait_at_most);
    TVX_INFO(kRemoteLog, "offline: {}; retrying in {}s", offline, delay.count());
    events.send(HostEvent{HostEvent::Offline{offline}});
    auto waiting = base::sleep_for(delay);
    auto stopped_waiting = stop.cancelled();
    // The screen going away cuts the wait short. Only the stop is told apart here; the other two
    // outcomes go back to the top, where the screen is checked before a new connection is tried.
    auto gone_waiting = screen_gone(screen);
    auto waited = co_await base::select(std::move(stopped_waiting), std::move(waiting), std::move(gone_waiting));
    if (waited.index() == 0) co_return Result<void>{};
  }
}

}  // namespace

base::Task<Result<void>> run_remote_access_loop(RemoteHostSettings settings, HostEventSender events,
                                                base::CancellationToken stop,
                                                std::shared_ptr<DisconnectReceiver> disconnect) {
  // This function is not a coroutine, so the stack is prepared during the call itself, before the
  // loop's task is created.
  rtc::prepare_stack();  // while the loop waits for a viewer
  return remote_access_loop(std::move(settings), std::move(events), std::move(stop), std::move(disconnect));
}

Error api_error_text(const base::net::HttpReply& reply) { return Error("the server said: " + reply_text(reply)); }

namespace {

base::Task<Result<proto::LinkStatus>> poll_link(std::string server, proto::LinkStarted started,
                                                base::CancellationToken cancel) {
  base::net::HttpClientOptions options;  // user agent "tolvexan/0.1.0", 20 s per request
  TVX_CO_TRY(auto client, base::net::HttpClient::create(options));
  // Trimming lets a server address with or without a trailing slash give the same path.
  const std::string url = std::string(base::net::trim_trailing_slashes(server)) + "/api/devices/link/poll";
  const auto interval = std::chrono::seconds(proto::poll_wait_seconds(started));
  proto::LinkPoll body;
  body.poll = started.poll;
  const std::string json = body.to_json();
  for (;;) {
    // Waits before the first request too. Cancelling is noticed only in this wait, so a request
    // already under way is finished first.
    auto waiting = base::sleep_for(interval);
    auto cancelled = cancel.cancelled();
    auto waited = co_await base::select(std::move(cancelled), std::move(waiting));
    if (waited.index() == 0) co_return Error("cancelled");
    auto reply = co_await client.post(url, json);
    // No reply counts as a passing network fault and is asked again after the interval. A reply
    // with an error status, or one that cannot be decoded, ends the polling.
    if (!reply.ok()) {
      TVX_DEBUG(kRemoteLog, "link poll: {}", reply.error().to_string());
      continue;
    }
    if (!reply->success()) co_return api_error_text(*reply);
    TVX_CO_TRY(auto status, base::net::decoded(proto::LinkStatus::from_json(reply->body)));
    // There is no limit on the rounds here: a pending link is polled until the server answers
    // otherwise or the caller cancels.
    if (status.get<proto::LinkStatus::Pending>()) continue;
    co_return status;
  }
}

}  // namespace

base::Task<Result<proto::LinkStatus>> poll_link_status(std::string server, proto::LinkStarted started,
                                                       base::CancellationToken cancel) {
  return poll_link(std::move(server), std::move(started), std::move(cancel));
}

}  // namespace tolvexan::host
