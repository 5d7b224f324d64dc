// What the WebRTC stack tells a host peer: the viewer's data channels, local
// ICE candidates (held until the answer is out) and connection states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "host/peer.hpp"
#include "host/peer_channel.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::host {

using DataChannelSender = base::UnboundedSender<std::shared_ptr<PeerChannel>>;

// The local candidates of one peer on their way to the viewer: held until
// the answer has been queued, then sent as they come.
class CandidateOutbox {
 public:
  static constexpr std::size_t kMaxHeld = 256;

  CandidateOutbox(std::string session, SignalSender signal_out)
      : session_(std::move(session)), signal_out_(std::move(signal_out)) {}

  // No candidate: the end-of-candidates marker, held and sent like one.
  void send_or_hold(std::optional<proto::IceCandidate> candidate);
  // Sends what was held, in order, and lets later candidates go at once.
  // Only the first call finds anything.
  void release();

 private:
  std::mutex mutex_;
  const std::string session_;
  SignalSender signal_out_;
  std::optional<std::vector<proto::Signal>> held_{std::in_place};
};

class HostPeerEvents final : public rtc::PeerHandler {
 public:
  HostPeerEvents(std::uint64_t peer, std::shared_ptr<CandidateOutbox> outbox, PeerEventSender peer_events,
                 DataChannelSender data_channels)
      : peer_(peer),
        outbox_(std::move(outbox)),
        peer_events_(std::move(peer_events)),
        data_channels_(std::move(data_channels)) {}

  void on_local_candidate(rtc::IceCandidate candidate) override;
  void on_gathering_state(rtc::GatheringState state) override;
  void on_connection_state(rtc::PeerConnectionState state) override;
  void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override;
  void on_failure(const Error& error) override;

 private:
  const std::uint64_t peer_;
  std::shared_ptr<CandidateOutbox> outbox_;
  PeerEventSender peer_events_;
  DataChannelSender data_channels_;
};

}  // namespace tolvexan::host
