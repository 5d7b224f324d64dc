/*
 * Sets up the viewer's end of a WebRTC connection and passes traffic between it and the session.
 * create_viewer_peer adds the media and channels, makes the offer and puts it on the signal
 * channel; apply_answer and add_remote_candidate then feed in what the host sends back. In the
 * other direction, ViewerPeerHandler and ChannelReader turn callbacks into PeerMessage values for
 * the session's one inbox. The handler and create_viewer_peer share a CandidateQueue, which must
 * be flushed only after the offer has been sent. Failures while building the peer or applying the
 * answer are returned, while later send failures are only logged.
 */
#include "viewer/peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "base/log.hpp"
#include "rtc_impl/awaitable.hpp"
#include "session/peer_setup.hpp"
#include "viewer/receive.hpp"

namespace tolvexan::viewer {

namespace {

constexpr const char* kPeerLog = "tolvexan_viewer::session";

class ViewerPeerHandler final : public rtc::PeerHandler {
 public:
  ViewerPeerHandler(base::Executor executor, std::shared_ptr<CandidateQueue> candidates, PeerMessageSender session,
                    std::shared_ptr<DecodedFrameSlot> slot)
      : executor_(std::move(executor)),
        candidates_(std::move(candidates)),
        session_(std::move(session)),
        slot_(std::move(slot)) {}

  void on_local_candidate(rtc::IceCandidate candidate) override {
    candidates_->queue_or_send(proto::IceCandidate{std::move(candidate.candidate), std::move(candidate.sdp_mid),
                                                   candidate.sdp_mline_index,
                                                   std::move(candidate.username_fragment)});
  }
  void on_gathering_state(rtc::GatheringState state) override {
    // The end marker takes the same queue as the candidates, so it cannot overtake those gathered
    // before it.
    if (state == rtc::GatheringState::complete) candidates_->queue_or_send(std::nullopt);
  }
  void on_connection_state(rtc::PeerConnectionState state) override {
    TVX_INFO(kPeerLog, "peer connection: {}", rtc::to_string(state));
    session_.send(peer_message::PeerState{state});
  }
  // Starts a receive task, with a decoder thread of its own, for the track. The sender and slot
  // are copied, so the handler can serve a further track in the same way.
  void on_track(std::shared_ptr<rtc::RemoteTrack> track) override {
    (void)base::spawn(executor_, run_rtp_receiver(std::move(track), session_, slot_));
  }
  void on_failure(const Error& error) override { TVX_DEBUG(kPeerLog, "peer: {}", error.to_string()); }

 private:
  base::Executor executor_;
  std::shared_ptr<CandidateQueue> candidates_;
  PeerMessageSender session_;
  std::shared_ptr<DecodedFrameSlot> slot_;
};

}  // namespace

void CandidateQueue::queue_or_send(std::optional<proto::IceCandidate> candidate) {
  proto::Signal signal = proto::Signal::Candidate{session_, std::move(candidate)};
  // Both the choice between queueing and sending and the send itself happen under the lock. A
  // candidate that arrives during flush() therefore waits and goes out after the queued ones.
  std::lock_guard lock(mutex_);
  if (!pending_) {
    (void)signals_.send(std::move(signal));
  } else if (pending_->size() < kMaxEarlyCandidates) {
    // Once 256 signals are held, later ones are dropped and the earliest are kept.
    pending_->push_back(std::move(signal));
  }
}

void CandidateQueue::flush() {
  std::lock_guard lock(mutex_);
  if (!pending_) return;
  for (auto& signal : *pending_) (void)signals_.send(std::move(signal));
  // Resetting the optional is what switches to direct sending; an empty vector would still mean
  // "queue". It also makes a second flush() do nothing.
  pending_.reset();
}

// Every event of the reader passes through here, so stop() silences all of them at once. A dropped
// message releases its hold when it is destroyed.
void ChannelReader::send(PeerMessage message) {
  if (!stopped_) session_.send(std::move(message));
}

void ChannelReader::on_open() {
  send(kind_ == Kind::control ? PeerMessage(peer_message::ControlOpen{}) : PeerMessage(peer_message::ShellOpen{}));
}

// On the control channel every message is parsed as JSON, whatever its binary flag. On the shell
// channel the flag decides: binary is raw terminal output, text is a JSON message. The hold moves
// on with the parsed content; when parsing fails it is released on return, so bad input does not
// keep the connection's read-ahead occupied.
void ChannelReader::on_message(rtc::Message message) {
  if (kind_ == Kind::control) {
    auto parsed = proto::Control::from_json(message.text());
    if (!parsed.ok()) {
      TVX_DEBUG(kPeerLog, "bad control message");
      return;
    }
    send(peer_message::Control{std::move(parsed).value(), std::move(message.hold)});
    return;
  }
  if (message.binary) {
    send(peer_message::ShellData{std::move(message.data), std::move(message.hold)});
    return;
  }
  auto parsed = proto::Shell::from_json(message.text());
  if (parsed.ok()) send(peer_message::ShellMessage{std::move(parsed).value(), std::move(message.hold)});
}

void ChannelReader::on_close() {
  // The atomic exchange lets just the first close through, so the session hears of it once even if
  // the callback is repeated.
  if (closed_.exchange(true)) return;
  send(kind_ == Kind::control ? PeerMessage(peer_message::ControlClosed{})
                              : PeerMessage(peer_message::ShellClosed{}));
}

// Readers are shared, so one may outlive the peer; stopping them here keeps late events from
// reaching the session.
ViewerPeer::~ViewerPeer() { stop_readers(); }

void ViewerPeer::stop_readers() {
  for (auto& reader : readers) reader->stop();
}

base::Task<Result<std::unique_ptr<ViewerPeer>>> create_viewer_peer(ViewerPeerArgs args) {
  auto executor = co_await base::asio::this_coro::executor;

  rtc::MediaSettings media;
  rtc::InterceptorRegistry interceptors;
  media.register_video_codec(session::h264_codec_parameters());
  TVX_CO_CHECK(rtc::configure_default_interceptors(interceptors, media));

  rtc::Configuration config;
  config.ice_servers = session::udp_ice_servers(args.ice_servers);
  config.max_message_size = session::control_message_limit();
  config.transport_policy = rtc::TransportPolicy::all;
  // One strand for the stack's events, so candidates keep their order.
  auto strand = base::asio::make_strand(executor);
  config.post = [strand](std::function<void()> work) { base::asio::post(strand, std::move(work)); };
  config.post_hold = base::hold_for_outside_posts(executor);

  // Gathering can yield candidates as soon as the local description is set, which is before the
  // offer is sent. The queue shared with the handler holds them until then.
  auto candidates = std::make_shared<CandidateQueue>(args.session_id, args.signals);
  auto handler = std::make_shared<ViewerPeerHandler>(executor, candidates, args.session, args.slot);
  TVX_CO_TRY(auto connection,
             rtc::PeerConnection::create(std::move(config), handler, std::move(media), std::move(interceptors)));

  auto peer = std::make_unique<ViewerPeer>();
  peer->connection = connection;
  // The transceiver and the channels must be added before the offer is created, because the offer
  // describes only what the connection has at that moment.
  if (args.options.video) {
    TVX_CO_CHECK(co_await rtc::async_add_transceiver(*connection, "video", rtc::Direction::recvonly));
  }
  TVX_CO_TRY(peer->control, co_await rtc::async_create_data_channel(*connection, "control"));
  if (args.options.shell_size) {
    TVX_CO_TRY(peer->shell, co_await rtc::async_create_data_channel(*connection, "shell"));
    // Handlers are attached before any offer exists, so a channel cannot open without its reader
    // noticing.
    auto reader = std::make_shared<ChannelReader>(ChannelReader::Kind::shell, args.session);
    peer->shell->set_handler(reader);
    peer->readers.push_back(reader);
  }
  auto control_reader = std::make_shared<ChannelReader>(ChannelReader::Kind::control, args.session);
  peer->control->set_handler(control_reader);
  peer->readers.push_back(control_reader);

  TVX_CO_TRY(auto offer, co_await rtc::async_create_offer(*connection));
  TVX_CO_CHECK(co_await rtc::async_set_local_description(*connection, std::move(offer)));
  // The SDP is read back from the connection because `offer` was moved into the call above.
  auto local = connection->local_description();
  if (!local) co_return Error("no local description");
  std::string sdp = local->to_sdp();
  TVX_TRACE(kPeerLog, "offer sdp={}", sdp);
  (void)args.signals.send(proto::Signal::Offer{args.session_id, std::move(sdp)});
  // The queue sends on the same signal channel as the offer, so flushing after that send puts
  // every candidate behind it.
  candidates->flush();
  co_return std::move(peer);
}

base::Task<Result<void>> apply_answer(ViewerPeer& peer, std::string sdp) {
  // A text that does not parse is refused here, before the connection is touched. An answer fits
  // only after create_viewer_peer has set the local offer.
  TVX_CO_TRY(auto answer, rtc::Description::parse(sdp, rtc::SdpType::answer));
  co_return co_await rtc::async_set_remote_description(*peer.connection, std::move(answer));
}

base::Task<void> add_remote_candidate(ViewerPeer& peer, proto::IceCandidate candidate) {
  // The reverse of on_local_candidate: the same four fields, moved from the signalling form into
  // the stack's form.
  std::optional<rtc::IceCandidate> init = rtc::IceCandidate{std::move(candidate.candidate), std::move(candidate.sdp_mid),
                                                            candidate.sdp_mline_index,
                                                            std::move(candidate.username_fragment)};
  auto added = co_await rtc::async_add_ice_candidate(*peer.connection, std::move(init));
  if (!added.ok()) TVX_DEBUG(kPeerLog, "add_ice_candidate: {}", added.error().to_string());
}

base::Task<void> send_control_message(ViewerPeer& peer, proto::Control message) {
  std::string text;
  text.reserve(128);
  text = message.to_json();
  auto sent = co_await rtc::async_send_text(*peer.control, std::move(text));
  if (!sent.ok()) TVX_DEBUG(kPeerLog, "control send: {}", sent.error().to_string());
}

base::Task<void> send_shell_message(ViewerPeer& peer, proto::Shell message) {
  if (!peer.shell) co_return;
  auto sent = co_await rtc::async_send_text(*peer.shell, message.to_json());
  if (!sent.ok()) TVX_DEBUG(kPeerLog, "shell send: {}", sent.error().to_string());
}

// Typed bytes go out as a binary message and JSON as text, the same split that
// ChannelReader::on_message applies to incoming shell data.
base::Task<void> send_shell_input(ViewerPeer& peer, std::vector<std::uint8_t> bytes) {
  if (!peer.shell) co_return;
  auto sent = co_await rtc::async_send_binary(*peer.shell, std::move(bytes));
  if (!sent.ok()) TVX_DEBUG(kPeerLog, "shell send: {}", sent.error().to_string());
}

base::Task<void> close_viewer_peer(ViewerPeer& peer, bool wait_for_delivery) {
  // Stopping the readers first keeps the channel closures caused by our own close from being
  // reported as ControlClosed or ShellClosed. The caller must keep `peer` alive until this task
  // has finished.
  peer.stop_readers();
  co_await rtc::async_close(*peer.connection, wait_for_delivery);
}

std::optional<std::string> local_sdp(const ViewerPeer& peer) {
  auto d = peer.connection->local_description();
  if (!d) return std::nullopt;
  return d->to_sdp();
}

// Empty until a remote description is set, that is, before apply_answer has succeeded.
std::optional<std::string> remote_sdp(const ViewerPeer& peer) {
  auto d = peer.connection->remote_description();
  if (!d) return std::nullopt;
  return d->to_sdp();
}

}  // namespace tolvexan::viewer
