// The host's side of one signalling WebSocket (the conversation with the
// server and the one viewer it serves at a time), and the support-code flow
// that runs it once for a helping session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"
#include "host/host_config.hpp"
#include "host/capture/screen_presence.hpp"
#include "host/host_events.hpp"
#include "host/peer.hpp"
#include "host/pin.hpp"

namespace tolvexan::host {

// Asked once for each helper that is not turned away as busy; yields true
// to allow.
using ApprovalCallback = std::shared_ptr<const std::function<base::Task<bool>(proto::Person)>>;
// Allows at once (remote access: the PIN admits the viewer).
ApprovalCallback allow_every_viewer();

using DisconnectReceiver = base::Receiver<base::Unit>;

// What the conversation does with peers; the real peer unless a test
// swaps some of it.
struct PeerOps {
  std::function<base::Task<Result<std::unique_ptr<HostPeer>>>(HostPeerArgs)> create;
  std::function<base::Task<void>(HostPeer&, std::optional<proto::IceCandidate>)> add_remote_candidate;
  std::function<void(HostPeer&)> release_held_candidates;
  std::function<base::Task<void>(std::unique_ptr<HostPeer>)> close;
  std::function<bool(std::string_view)> has_video;
  std::function<Result<InputSender>(std::optional<RecorderHandles>)> spawn_input;
  // Builds and starts a capture (blocking; runs on the blocking pool).
  std::function<Result<std::shared_ptr<ScreenCapture>>(const CaptureSource&, bool allow_virtual_monitor)>
      start_capture;
  // Builds a capture without starting it.
  std::function<std::shared_ptr<ScreenCapture>(const CaptureSource&)> unstarted_capture;
  static PeerOps real();
};

struct ConversationTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(45);
};

// True when more than `limit` has passed since `last_heard` (exactly
// `limit` does not count).
bool server_went_silent(std::chrono::steady_clock::time_point last_heard, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(45));

// One item read from the connection, as the conversation sees it.
namespace inbound {
struct Text {
  std::string text;
};
struct Other {};  // a binary or control frame: only heard
struct Closed {};
struct Failed {
  std::string text;
};
}  // namespace inbound
using InboundItem = std::variant<inbound::Text, inbound::Other, inbound::Closed, inbound::Failed>;

struct SessionArgs {
  std::shared_ptr<const HostConfig> config;
  ApprovalCallback approval;
  HostEventSender events;
  base::CancellationToken stop;
  std::optional<PinSettings> pin;                      // remote-access mode only
  std::shared_ptr<DisconnectReceiver> disconnect;      // remote-access mode only
  PeerOps peers = PeerOps::real();
  ConversationTiming timing;
  // Whether the screen shared still exists; none for the test pattern.
  // Once it is gone the conversation ends (Ended with screen_gone).
  std::shared_ptr<ScreenPresence> screen;
};

// The conversation over already split halves: the items of the read half
// and the outgoing queue (dropped when it returns).
base::Task<HostSessionEnd> run_conversation(base::Receiver<InboundItem> inbound, SignalSender outgoing,
                                            SessionArgs args);

// Splits the connection, runs the writer and the conversation; returns how
// it ended and the writer's join handle.
base::Task<std::pair<HostSessionEnd, base::JoinHandle<void>>> serve_host_session(base::net::WebSocket connection,
                                                                                  SessionArgs args);

// Waits for the task at most 2 s, then lets it go (it is not aborted).
base::Task<void> await_task_up_to_two_seconds(base::JoinHandle<void> task);

// "the server refused a code: {}" and "the server said: {}" use this: the
// "error" text of the reply's error body, or "{status} {reason}" when it has
// none. The body itself is never shown: it is the server's, of any length
// and in any form.
std::string reply_text(const base::net::HttpReply& reply);

// Asks for a support code, opens /ws/host with its ticket and runs the
// conversation to its end, which it reports as one HostEvent::Ended.
// Fails (without that event) only when no conversation took place: a
// conversation that ended, whatever ended it (its screen going away too),
// is told by that event.

base::Task<Result<void>> run_support_code_flow(HostConfig config, ApprovalCallback approval, HostEventSender events,
                                               base::CancellationToken stop);

}  // namespace tolvexan::host
