// The viewer's WebRTC peer for one session: the H.264 receive offer, the
// "control" and optional "shell" channels with their readers, the callbacks
// that turn the stack's events into session messages, and the queue that
// holds local candidates back until the offer has gone out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/control.hpp"
#include "proto/records.hpp"
#include "proto/shell.hpp"
#include "proto/signal.hpp"
#include "tolvexan/rtc/data_channel.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "viewer/frame.hpp"
#include "viewer/peer_message.hpp"
#include "viewer/session.hpp"

namespace tolvexan::viewer {

using SignalSender = base::UnboundedSender<proto::Signal>;

inline constexpr std::size_t kMaxEarlyCandidates = 256;

// The viewer's own candidates: queued (at most 256) until the offer is on
// the signal channel, then sent at once.
class CandidateQueue {
 public:
  CandidateQueue(std::string session, SignalSender signals)
      : session_(std::move(session)), signals_(std::move(signals)) {}
  // No candidate: the end-of-candidates marker.
  void queue_or_send(std::optional<proto::IceCandidate> candidate);
  // Sends what was queued, in order; from then on candidates go out at once.
  void flush();

 private:
  std::string session_;
  std::mutex mutex_;
  SignalSender signals_;
  std::optional<std::vector<proto::Signal>> pending_{std::vector<proto::Signal>{}};
};

// The reader of one data channel: its events become session messages until
// it is stopped.
class ChannelReader : public rtc::DataChannelHandler {
 public:
  enum class Kind { control, shell };
  ChannelReader(Kind kind, PeerMessageSender session) : kind_(kind), session_(std::move(session)) {}
  void on_open() override;
  void on_message(rtc::Message message) override;
  void on_close() override;
  void stop() { stopped_ = true; }

 private:
  void send(PeerMessage message);
  Kind kind_;
  PeerMessageSender session_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
};

struct ViewerPeer {
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<rtc::DataChannel> control;
  std::shared_ptr<rtc::DataChannel> shell;  // only when a terminal was asked for
  std::vector<std::shared_ptr<ChannelReader>> readers;
  ~ViewerPeer();
  void stop_readers();
};

struct ViewerPeerArgs {
  std::string session_id;
  std::vector<proto::IceServer> ice_servers;
  ViewerSessionOptions options;
  SignalSender signals;
  PeerMessageSender session;
  std::shared_ptr<DecodedFrameSlot> slot;
};

// Builds the peer, sends the offer and then the candidates gathered so far.
base::Task<Result<std::unique_ptr<ViewerPeer>>> create_viewer_peer(ViewerPeerArgs args);
base::Task<Result<void>> apply_answer(ViewerPeer& peer, std::string sdp);
// A refusal is logged, never returned.
base::Task<void> add_remote_candidate(ViewerPeer& peer, proto::IceCandidate candidate);
base::Task<void> send_control_message(ViewerPeer& peer, proto::Control message);
// Nothing when the peer has no "shell" channel.
base::Task<void> send_shell_message(ViewerPeer& peer, proto::Shell message);
base::Task<void> send_shell_input(ViewerPeer& peer, std::vector<std::uint8_t> bytes);
// Stops the readers and closes the connection.
base::Task<void> close_viewer_peer(ViewerPeer& peer, bool wait_for_delivery = true);
std::optional<std::string> local_sdp(const ViewerPeer& peer);
std::optional<std::string> remote_sdp(const ViewerPeer& peer);

}  // namespace tolvexan::viewer
