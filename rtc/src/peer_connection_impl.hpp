// The peer connection's state and its steps, shared by the files that hold
// them: negotiation of descriptions, the transports, the data channels and
// the media. Everything here runs on the connection's strand.
#pragma once

#include "tolvexan/rtc/peer_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "rtc_impl/channel_state.hpp"
#include "rtc_impl/dcep/dcep.hpp"
#include "rtc_impl/read_ahead.hpp"
#include "rtc_impl/event_queue.hpp"
#include "rtc_impl/media/track_impl.hpp"
#include "rtc_impl/runtime.hpp"
#include "rtc_impl/transport/consent_watch.hpp"
#include "rtc_impl/transport/demux.hpp"
#include "rtc_impl/transport/dtls_transport.hpp"
#include "rtc_impl/transport/ice_transport.hpp"
#include "rtc_impl/transport/link_shaper.hpp"
#include "rtc_impl/transport/sctp_transport.hpp"
#include "rtc_impl/transport/srtp_session.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {

inline constexpr const char* kPeerConnectionLog = "tolvexan_rtc::peer";
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::size_t kDefaultRemoteMaxMessage = 65536;  // when the description names none
inline constexpr std::size_t kUnlimitedMessageCap = 16 * 1024 * 1024;

inline bool sends(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }
inline bool receives(Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; }

class PeerConnection::Impl : public ChannelOwner,
                             public MediaOwner,
                             public std::enable_shared_from_this<PeerConnection::Impl> {
 public:
  Impl(Configuration config, std::shared_ptr<PeerHandler> handler);

  Result<void> init();

  // The chain every RTP and RTCP packet passes; built once, before the
  // connection is used.
  void set_media(MediaSettings media, std::vector<std::shared_ptr<Interceptor>> interceptors);

  ~Impl() override {
    if (ice_) ice_->stop();
  }

  // Runs `work` on the strand with this object kept alive.
  template <typename F>
  void run(F work) {
    asio::post(strand_, [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
  }

  template <typename T>
  void complete(Completion<T> done, Result<T> result) {
    if (!done) return;
    events_->push([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }
  void complete(Completion<void> done, Result<void> result) {
    if (!done) return;
    events_->push([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void notify(std::function<void(PeerHandler&)> event) {
    if (!handler_) return;
    events_->push([h = handler_, event = std::move(event)] { event(*h); });
  }

  // ---- signalling -------------------------------------------------------

  MediaSection base_section(std::string kind, std::string mid, const std::string& setup) const;

  MediaSection application_section(std::string mid, const std::string& setup) const;

  MediaSection video_section(std::string mid, const std::string& setup, const VideoSetup& video) const;

  Result<Description> make_offer();

  Result<Description> make_answer();

  static MediaSection rejected(const MediaSection& offered);

  Result<void> apply_local(Description d);

  Result<void> apply_remote(Description d);

  Result<void> apply_candidate(const std::optional<IceCandidate>& candidate);

  // The section whose transport the remote side uses: the BUNDLE group's
  // tag, else the first accepted section. None when the description has
  // neither (apply_remote refuses such a description).
  const MediaSection* remote_transport_section() const;

  // ---- ICE ----------------------------------------------------------------

  void on_servers_resolved(const std::vector<IceTransport::Server>& servers);

  void on_ice_candidate(std::string candidate);

  void on_ice_gathering_done();

  void set_gathering(GatheringState s);

  void on_ice_state(IceState s);

  void on_ice_data(std::vector<std::uint8_t> data);

  // ---- DTLS ---------------------------------------------------------------

  void maybe_start_dtls();

  // Whether both descriptions keep an application section.
  bool data_channels_negotiated();

  bool local_ready();

  void on_dtls_connected();

  // Readers that hold the read-ahead for long are told of in the log: the
  // other side's sends wait until they let go.
  void watch_stall();

  // ---- the other side's presence -----------------------------------------------

  // From the first connected state on: disconnected while the other side
  // is silent, failed once its consent expires (see ConsentWatch).
  void start_consent_watch();

  // Something authenticated came from the other side.
  void heard_from_peer();

  void arm_consent_timer();

  void on_consent_timer();

  // ---- SCTP and channels ----------------------------------------------------

  std::uint16_t next_stream();

  void on_sctp_connected();

  void open_channel(const std::shared_ptr<DataChannel::State>& ch);

  void send_control(std::uint16_t stream, std::vector<std::uint8_t> data);

  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data);

  void on_incoming_reset(std::uint16_t stream);

  // Closes a channel from this side (reset of the outgoing stream).
  void close_channel(const std::shared_ptr<DataChannel::State>& ch, std::optional<Error> error = std::nullopt);

  void finish_channel(const std::shared_ptr<DataChannel::State>& ch);

  void close_all_channels();

  // ChannelOwner
  void channel_send(std::shared_ptr<DataChannel::State> ch, Message message, DataChannel::SendDone done) override;

  void channel_close(std::shared_ptr<DataChannel::State> ch) override;

  Result<std::shared_ptr<DataChannel>> make_channel(std::string label, DataChannelInit init);

  // ---- media ----------------------------------------------------------------

  // The video section our media settings make: every codec with its own
  // feedback and the registered one, the extensions numbered from 1.
  VideoSetup media_video(Direction direction) const;

  Result<void> check_media_change(std::string_view what);

  Result<std::shared_ptr<RtpSender>> attach_track(std::shared_ptr<LocalVideoTrack> track);

  Result<void> add_receiver(const std::string& kind, Direction direction);

  // Both descriptions are known: bind what the video section settled.
  void negotiated();

  // The local stream starts once it is negotiated and SRTP is keyed: only
  // then do the sender's parameters list the codec, so that the first
  // sample written after they do (a keyframe, usually) reaches the other
  // side.
  void start_sending();

  void on_media_datagram(std::vector<std::uint8_t> data, MessageKind kind);

  // A packet of a known remote stream passes; the first packet of a new
  // one makes its track, binds it on the chain and tells the handler.
  bool admit_rtp(const std::vector<std::uint8_t>& data, MediaInstant now);

  void deliver_to_application(ChainMessage m);

  void send_to_network(ChainMessage m);

  void release_shaped(LinkShaper::Instant now);
  void send_sctp_packet(std::span<const std::uint8_t> packet);
  void release_shaped_data(LinkShaper::Instant now);

  // Wakes the chain at the earliest instant one of its interceptors asked for.
  void arm_chain_timer(std::optional<MediaInstant> not_before = std::nullopt);

  void on_chain_timer();

  void write_local_rtp(std::vector<std::vector<std::uint8_t>> packets);

  Result<void> write_local_rtcp(std::vector<std::uint8_t> datagram);

  // MediaOwner
  void media_send_rtp(std::vector<std::vector<std::uint8_t>> packets) override;
  void media_send_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) override;

  void close_media();

  // ---- state and ending -------------------------------------------------------

  void set_state(PeerConnectionState s);

  void fail(Error error);

  void on_remote_closed();

  void begin_close(std::function<void()> done, bool wait_for_delivery = true);

  void finish_close();

  void flush_close_waiters();

  // Until the close has finished (or the connection is gone): the stack's
  // runtime waits for it at exit.
  std::optional<RuntimeUse> open_use_{std::in_place};
  Configuration config_;
  std::shared_ptr<PeerHandler> handler_;
  Strand strand_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<ReadAhead> read_ahead_;
  std::unique_ptr<asio::steady_timer> stall_timer_;
  bool stall_watched_ = false;
  std::optional<ConsentWatch> consent_;
  // Lateness of the consent timer past which this side itself was stalled.
  static constexpr std::chrono::seconds kOwnStall{1};
  std::unique_ptr<asio::steady_timer> consent_timer_;
  std::shared_ptr<Certificate> certificate_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;

  std::optional<VideoSetup> video_;
  // Media: the settings, the chain, SRTP, the tracks.
  struct Receiving {
    std::string mid;
    std::vector<CodecParameters> codecs;  // negotiated, with their feedback
    std::vector<Extmap> extensions;
  };
  static constexpr std::size_t kMaxRemoteStreams = 16;
  static constexpr std::chrono::milliseconds kServerLookupLimit{3000};
  bool servers_pending_ = false;
  // Trickled and described candidates together; a real peer has a handful.
  static constexpr std::size_t kMaxRemoteCandidates = 256;
  std::size_t remote_candidates_ = 0;
  MediaSettings media_;
  std::unique_ptr<InterceptorChain> chain_;
  std::unique_ptr<asio::steady_timer> chain_timer_;
  std::optional<MediaInstant> chain_timer_at_;
  std::unique_ptr<SrtpSession> srtp_;
  std::unique_ptr<LinkShaper> shaper_;
  std::unique_ptr<asio::steady_timer> shaper_timer_;
  bool shaper_armed_ = false;
  // The SCTP packets' own delay (LinkImpairment::data_delay).
  std::unique_ptr<LinkShaper> data_shaper_;
  std::unique_ptr<asio::steady_timer> data_shaper_timer_;
  bool data_shaper_armed_ = false;
  std::string cname_;
  std::shared_ptr<LocalVideoTrack> local_track_;
  std::shared_ptr<RtpSender::Impl> sender_;
  bool video_wanted_send_ = false;
  bool video_wanted_recv_ = false;
  bool negotiated_ = false;
  bool media_closed_ = false;
  struct Sending {
    StreamInfo info;
    CodecParameters codec;
  };
  std::optional<Sending> sending_;       // negotiated
  std::optional<StreamInfo> local_stream_;  // bound on the chain
  std::optional<Receiving> receiving_;
  std::vector<StreamInfo> remote_streams_;
  std::map<std::uint32_t, std::shared_ptr<RemoteTrack::Impl>> remote_tracks_;
  std::optional<Description> remote_;  // written on the strand under snapshot_mutex_
  std::string local_mid_ = "0";
  // What the remote certificate must match: every fingerprint of the
  // remote description that can be checked (certificate_fingerprints).
  std::vector<std::string> remote_fingerprint_;
  std::uint16_t remote_sctp_port_ = kSctpPort;
  std::size_t remote_max_message_ = kDefaultRemoteMaxMessage;
  std::uint64_t session_id_ = 0;
  std::uint64_t session_version_ = 0;
  bool gathering_started_ = false;
  bool ice_connected_ = false;
  bool dtls_client_ = true;
  bool closed_ = false;
  bool close_finished_ = false;
  bool close_finishing_ = false;
  std::unique_ptr<asio::steady_timer> close_timer_;
  PeerConnectionState state_ = PeerConnectionState::new_;
  std::map<std::uint16_t, std::shared_ptr<DataChannel::State>> channels_;
  std::vector<std::shared_ptr<DataChannel::State>> unassigned_;
  std::vector<std::function<void()>> close_waiters_;

  mutable std::mutex snapshot_mutex_;
  // Datagrams from the ICE thread on their way to the strand.
  struct Inbox {
    // More than a burst of the largest window holds: past it the strand has
    // fallen behind, and what comes is dropped.
    static constexpr std::size_t kMostDatagrams = 8192;
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> datagrams;
    bool posted = false;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::optional<Description> local_;
  PeerConnectionState state_snapshot_ = PeerConnectionState::new_;
  std::optional<SrtpKeys> srtp_keys_;

  friend class PeerConnection;
};

}  // namespace tolvexan::rtc
