// The host's side of one viewer's WebRTC connection: the peer with its one
// H.264 screen track and data channels, the SDP answer, the candidates held
// until the answer is out, and the tasks and "encoder" thread that serve it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "host/capture/screen_capture.hpp"
#include "host/input.hpp"
#include "host/link_estimate.hpp"
#include "host/pin.hpp"
#include "host/terminal.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "session/clipboard.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::host {

// What a peer tells the conversation. Every event names the peer it came
// from, so that a late event of an earlier viewer's peer is never taken for
// the current one's.
struct PeerConnected {};
struct PeerFailed {};
struct PeerClosed {};
struct PeerPinAccepted {};
struct PeerPinRefused {
  std::string message;
};
struct PeerEvent {
  std::uint64_t peer = 0;  // HostPeer::id
  std::variant<PeerConnected, PeerFailed, PeerClosed, PeerPinAccepted, PeerPinRefused> event;
};
using PeerEventSender = base::UnboundedSender<PeerEvent>;
using SignalSender = base::UnboundedSender<proto::Signal>;

class CandidateOutbox;

struct HostPeer {
  std::uint64_t id = 0;  // unique in this process
  std::vector<base::JoinHandle<void>> tasks;
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<CandidateOutbox> outbox;
  std::shared_ptr<std::atomic<bool>> video_stop;
  std::string answer;
  // Raises video_stop and aborts the tasks.
  ~HostPeer();
  HostPeer() = default;
  HostPeer(HostPeer&&) = default;
  HostPeer& operator=(HostPeer&&) = default;
};

struct HostPeerArgs {
  InputSender input;
  std::string session_id = {};
  std::vector<proto::IceServer> ice_servers = {};
  std::string computer_name = {};
  std::string os_name = {};
  bool clipboard_allowed = true;
  bool relay_only = false;
  std::optional<PinSettings> pin = {};  // remote-access mode
  SignalSender signal_out = {};
  PeerEventSender peer_events = {};
  std::shared_ptr<ScreenCapture> capture = {};  // none without video
  bool video_wanted = true;
  bool terminal_allowed = false;
  TerminalService terminal = {};  // empty: run_host_terminal
  std::string offer_sdp = {};
  // Starts the "clipboard" thread; empty: on the system clipboard.
  std::function<std::optional<session::ClipboardSender>(session::ClipboardOutgoing)> start_clipboard = {};
};

// Builds the peer and its answer (in `answer`); on failure only the error
// is returned and everything built so far is dropped.
base::Task<Result<std::unique_ptr<HostPeer>>> create_host_peer(HostPeerArgs args);
// Hands a remote candidate to the peer; an end-of-candidates marker (none)
// is ignored; a refusal is only logged.
base::Task<void> add_remote_candidate(HostPeer& peer, std::optional<proto::IceCandidate> candidate);
// Sends the candidates held until the answer, then lets later ones go at once.
void release_held_candidates(HostPeer& peer);
// Raises video_stop, closes the connection (waiting at most `limit` for it)
// and drops the peer. Never fails.
base::Task<void> close_host_peer(std::unique_ptr<HostPeer> peer,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The feedback "transport-cc", the transport-wide sequence numbers, the
// congestion controller with the screen's rate logic and the sequence-number
// sender.
Result<void> register_congestion_control(rtc::InterceptorRegistry& registry, rtc::MediaSettings& media);
// The media settings and the interceptor chain of a host peer: the H.264
// codec, NACK and RTCP reports, the playout-delay extension, congestion
// control and the host's own shaping around `link`.
struct HostMediaSetup {
  rtc::MediaSettings media;
  rtc::InterceptorRegistry interceptors;
};
Result<HostMediaSetup> host_media_setup(const std::shared_ptr<LinkEstimate>& link);
std::optional<std::string> sdp_fingerprint(std::string_view sdp);
bool sdp_has_video(std::string_view sdp);

}  // namespace tolvexan::host
