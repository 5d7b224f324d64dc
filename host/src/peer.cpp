/*
 * Builds, runs and takes down the host's end of a viewer's WebRTC connection. Building sets up
 * codecs and interceptors, opens the connection, applies the viewer's offer, makes the answer and
 * then starts the encoder thread and the tasks around it. Encoded units pass through a bounded
 * queue from that thread to the task that writes them to the track, while shared flags and watch
 * values carry stop, keyframe, screen size and quality between the parts. Connection events go to
 * the conversation under the peer's id. Local candidates are held until the caller has sent the
 * answer and calls release_held_candidates; close_host_peer ends it all.
 */
#include "host/peer.hpp"

#include <pthread.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/select.hpp"
#include "base/text.hpp"
#include "base/watch.hpp"
#include "host/link_estimate.hpp"
#include "host/peer_events.hpp"
#include "host/peer_tasks.hpp"
#include "host/rtc_channel.hpp"
#include "host/rtcp.hpp"
#include "host/video_pump.hpp"
#include "rtc_impl/awaitable.hpp"
#include "session/peer_setup.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kPeerLog = "tolvexan_host::peer";
namespace asio = boost::asio;

// The positions of the host's own interceptors.
constexpr int kResendBudgetPosition = 3600;
constexpr int kNoPlayoutDelayPosition = 4500;
constexpr int kFeedbackPosition = 14000;

// Starts at 1, so that the default peer value 0 of a PeerEvent matches no real peer.
std::atomic<std::uint64_t> next_peer_id{1};

// The runtime's executor behind a task's strand: the peer's tasks each get
// their own strand of it, and the stack's events are posted to it.
base::Executor runtime_executor(base::Executor ex) {
  while (const auto* strand = ex.target<asio::strand<base::Executor>>()) ex = strand->get_inner_executor();
  // All strands are peeled off by now, even nested ones; an executor that was not a strand comes
  // back unchanged.
  return ex;
}

std::uint32_t draw_ssrc() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> any(1, 0xffffffffu);  // 0 asks the track to draw
  return any(device);
}

// All three that take `link` must share one object: the feedback interceptor writes the estimate,
// and the resend budget and the pacer read it.
void register_host_interceptors(rtc::InterceptorRegistry& registry, const std::shared_ptr<LinkEstimate>& link) {
  registry.add(kNoPlayoutDelayPosition, no_playout_delay_interceptor());
  registry.add(kFeedbackPosition, feedback_interceptor(link));
  registry.add(kResendBudgetPosition, resend_budget_interceptor(link));
  registry.add(rtc::position::pacer, pacer_interceptor(link));
}

// Splits at line feeds, dropping a carriage return before each.
template <typename F>
void for_each_line(std::string_view text, F f) {
  // The callback returns true to stop early. A text that ends in a line feed gives no extra empty
  // line, because nothing is left after the last cut.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Returns a view into `s`, which must outlive it; text of nothing but white space gives an empty
// view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

// The stack's close cannot be called off; its report comes on a channel so
// that the wait can end at the limit.
base::Task<bool> close_connection(rtc::PeerConnection& connection, std::chrono::milliseconds limit) {
  auto closed = base::unbounded_channel<base::Unit>();
  // The callback owns the sender, so a report that comes after the limit does not touch this
  // coroutine's frame, which may be gone by then.
  connection.close([tx = std::move(closed.first)]() mutable { tx.send(base::Unit{}); });
  auto& closed_rx = closed.second;
  auto waited = co_await base::with_timeout(limit, closed_rx.recv());
  // True when the report came in time, false when the limit passed first.
  co_return waited.has_value();
}

// Used for a peer that failed while being built; close_host_peer takes its limit from the caller.
constexpr std::chrono::milliseconds kCloseLimit{5000};

base::Task<Result<std::unique_ptr<HostPeer>>> answer_offer(HostPeerArgs args, std::uint64_t id,
                                                           std::shared_ptr<rtc::PeerConnection> connection,
                                                           std::shared_ptr<CandidateOutbox> outbox,
                                                           std::shared_ptr<LinkEstimate> link, base::Executor runtime,
                                                           base::Receiver<std::shared_ptr<PeerChannel>> channels_rx);

void start_encoder_thread(VideoPumpInputs inputs) {
  // The thread owns its inputs and is detached, so nobody joins it and it may outlive the HostPeer
  // for a moment. It is told to end through video_stop. The std::thread constructor throws
  // std::system_error when no thread can be started, which answer_offer turns into an Error.
  std::thread([inputs = std::move(inputs)]() mutable {
    pthread_setname_np(pthread_self(), "encoder");
    run_video_pump(std::move(inputs));
  }).detach();
}

}  // namespace

// ---- candidates and events ---------------------------------------------------

void CandidateOutbox::send_or_hold(std::optional<proto::IceCandidate> candidate) {
  proto::Signal message = proto::Signal::Candidate{session_, std::move(candidate)};
  // The lock covers the send as well, so a new candidate cannot overtake the held ones while
  // release is still sending them.
  std::lock_guard lock(mutex_);
  if (held_) {
    // Beyond kMaxHeld, further candidates are dropped without a log line.
    if (held_->size() < kMaxHeld) held_->push_back(std::move(message));
    return;
  }
  signal_out_.send(std::move(message));
}

void CandidateOutbox::release() {
  std::lock_guard lock(mutex_);
  auto held = std::move(held_);
  // Clearing held_ is what switches send_or_hold from holding to sending at once. A second release
  // finds nothing and returns.
  held_.reset();
  if (!held || held->empty()) return;
  TVX_DEBUG(kPeerLog, "candidates held until the answer count={}", held->size());
  for (auto& message : *held) signal_out_.send(std::move(message));
}

void HostPeerEvents::on_local_candidate(rtc::IceCandidate candidate) {
  outbox_->send_or_hold(proto::IceCandidate{std::move(candidate.candidate), std::move(candidate.sdp_mid),
                                            candidate.sdp_mline_index, std::move(candidate.username_fragment)});
}

void HostPeerEvents::on_gathering_state(rtc::GatheringState state) {
  // No candidate means the end of candidates. The marker takes the same way through the outbox, so
  // it stays behind the candidates reported before it.
  if (state == rtc::GatheringState::complete) outbox_->send_or_hold(std::nullopt);
}

void HostPeerEvents::on_connection_state(rtc::PeerConnectionState state) {
  TVX_INFO(kPeerLog, "peer connection: {}", rtc::to_string(state));
  switch (state) {
    case rtc::PeerConnectionState::connected: peer_events_.send(PeerEvent{peer_, PeerConnected{}}); break;
    case rtc::PeerConnectionState::failed: peer_events_.send(PeerEvent{peer_, PeerFailed{}}); break;
    case rtc::PeerConnectionState::closed: peer_events_.send(PeerEvent{peer_, PeerClosed{}}); break;
    // The remaining states are passing ones for the conversation and are only logged.
    default: break;
  }
}

void HostPeerEvents::on_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
  // The queue is unbounded and exists before the connection, so a channel that opens early waits
  // there until dispatch_data_channels runs.
  data_channels_.send(adapt_data_channel(std::move(channel)));
}

void HostPeerEvents::on_failure(const Error& error) {
  // No event is sent from here; PeerFailed comes from the connection state alone.
  TVX_DEBUG(kPeerLog, "peer connection failure: {}", error.to_string());
}

// ---- the peer ------------------------------------------------------------------

HostPeer::~HostPeer() {
  // A moved-from peer has no flag and no tasks, so destroying it stops nothing. Otherwise the flag
  // reaches the detached encoder thread, which cannot be aborted like the tasks below.
  if (video_stop) video_stop->store(true);
  for (auto& task : tasks) task.abort();
}

// The parts depend on each other: the sender numbers the packets in the header extension, the
// viewer reports on those numbers through the transport-cc feedback, and the controller works out
// a rate from the reports.
Result<void> register_congestion_control(rtc::InterceptorRegistry& registry, rtc::MediaSettings& media) {
  media.register_video_feedback(rtc::RtcpFeedback{"transport-cc", ""});
  TVX_CHECK(media.register_video_extension(std::string(rtc::kTransportWideSequenceUri)));
  registry.add(rtc::position::congestion_control,
               rtc::congestion_controller_factory([] { return make_screen_rate_controller(); }));
  registry.add(rtc::position::twcc_sender, rtc::twcc_sender_factory());
  return {};
}

Result<HostMediaSetup> host_media_setup(const std::shared_ptr<LinkEstimate>& link) {
  HostMediaSetup setup;
  setup.media.register_video_codec(session::h264_codec_parameters());
  rtc::configure_nack(setup.interceptors, setup.media);
  rtc::configure_rtcp_reports(setup.interceptors);
  TVX_CHECK(setup.media.register_video_extension(std::string(rtc::kPlayoutDelayUri)));
  TVX_CHECK(register_congestion_control(setup.interceptors, setup.media));
  register_host_interceptors(setup.interceptors, link);
  return setup;
}

// The first fingerprint line decides, even when its value is empty; then the result is none and
// later lines are not searched. The value keeps its algorithm name and is put in lower case, so
// "sha-256 AB:CD" becomes "sha-256 ab:cd" and the case of the hex digits makes no difference.
std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  std::optional<std::string> found;
  for_each_line(sdp, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    constexpr std::string_view kPrefix = "a=fingerprint:";
    if (!line.starts_with(kPrefix)) return false;
    std::string_view value = trim(line.substr(kPrefix.size()));
    if (!value.empty()) {
      std::string lower(value);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      found = std::move(lower);
    }
    return true;
  });
  return found;
}

bool sdp_has_video(std::string_view sdp) {
  bool video = false;
  // The assignment is also the return value, so the scan stops at the first video line and `video`
  // keeps the outcome of the last line looked at.
  for_each_line(sdp, [&](std::string_view line) { return video = line.starts_with("m=video"); });
  return video;
}

base::Task<Result<std::unique_ptr<HostPeer>>> create_host_peer(HostPeerArgs args) {
  const std::uint64_t id = next_peer_id.fetch_add(1);
  const bool video = args.video_wanted;
  // Checked before anything is built, since answer_offer uses args.capture without a further check
  // when video is wanted.
  if (video && !args.capture) co_return Error("the video needs a capture");

  auto link = LinkEstimate::create();
  TVX_CO_TRY(auto setup, host_media_setup(link));

  const auto here = co_await asio::this_coro::executor;
  const base::Executor runtime = runtime_executor(here);
  rtc::Configuration config;
  config.ice_servers = session::udp_ice_servers(args.ice_servers);
  config.max_message_size = session::control_message_limit();
  if (args.relay_only) config.transport_policy = rtc::TransportPolicy::relay;
  // Every interface with a port of the system's choice; the stack takes an
  // empty list as that (or what TOLVEXAN_ICE_ADDRESSES restricts it to).
  config.local_addresses.clear();
  config.post = [runtime](std::function<void()> work) { asio::post(runtime, std::move(work)); };
  config.post_hold = base::hold_for_outside_posts(runtime);

  auto [channels_tx, channels_rx] = base::unbounded_channel<std::shared_ptr<PeerChannel>>();
  // Shared by the event handler, which fills it, and the peer, through which it is released. It
  // has to exist before the connection, because gathering can report candidates before the caller
  // has the answer.
  auto outbox = std::make_shared<CandidateOutbox>(args.session_id, args.signal_out);
  auto handler = std::make_shared<HostPeerEvents>(id, outbox, args.peer_events, std::move(channels_tx));

  TVX_CO_TRY(auto connection,
             rtc::PeerConnection::create(std::move(config), handler, std::move(setup.media),
                                         std::move(setup.interceptors)));
  auto peer = co_await answer_offer(std::move(args), id, connection, outbox, link, runtime,
                                    std::move(channels_rx));
  // `connection` was passed on as a copy of the pointer, so it can still be closed here after
  // answer_offer has dropped everything of its own.
  if (!peer) {
    // Nothing of a failed peer may run on: its connection is shut before
    // the error is handed back.
    (void)co_await close_connection(*connection, kCloseLimit);
    co_return std::move(peer).error();
  }
  co_return std::move(*peer);
}

namespace {

// What create_host_peer does once the connection exists.
base::Task<Result<std::unique_ptr<HostPeer>>> answer_offer(HostPeerArgs args, std::uint64_t id,
                                                           std::shared_ptr<rtc::PeerConnection> connection,
                                                           std::shared_ptr<CandidateOutbox> outbox,
                                                           std::shared_ptr<LinkEstimate> link, base::Executor runtime,
                                                           base::Receiver<std::shared_ptr<PeerChannel>> channels_rx) {
  const bool video = args.video_wanted;

  // The same number goes into the track and later to write_video_samples, so both speak of one
  // stream.
  const std::uint32_t ssrc = draw_ssrc();
  rtc::TrackInit init;
  init.stream_id = "tolvexan-screen";
  init.track_id = "tolvexan-screen-video";
  init.label = "screen";
  init.kind = "video";
  init.ssrc = ssrc;
  init.codec = session::h264_codec_parameters();
  init.codec.payload_type = 0;
  auto track = rtc::LocalVideoTrack::create(std::move(init));
  std::shared_ptr<rtc::RtpSender> sender;
  // The track is added before the answer is created, so that the answer can offer to send it.
  // Without video, `sender` stays null and no sample writer is started.
  if (video) {
    auto added = co_await rtc::async_add_track(*connection, track);
    if (!added) co_return std::move(added).error();
    sender = std::move(*added);
  }

  TVX_CO_TRY(auto offer, rtc::Description::parse(args.offer_sdp, rtc::SdpType::offer));
  auto remote_set = co_await rtc::async_set_remote_description(*connection, std::move(offer));
  if (!remote_set) co_return std::move(remote_set).error();
  auto answer = co_await rtc::async_create_answer(*connection);
  if (!answer) co_return std::move(answer).error();
  auto local_set = co_await rtc::async_set_local_description(*connection, std::move(*answer));
  if (!local_set) co_return std::move(local_set).error();
  // The text is taken from the connection, which now holds the description; the answer object was
  // moved into it.
  auto local = connection->local_description();
  if (!local) co_return Error("no local description");
  std::string answer_sdp = local->to_sdp();
  TVX_TRACE(kPeerLog, "answer sdp={}", answer_sdp);
  // A test aid of the conversation; it delays nothing here.
  (void)std::getenv("TOLVEXAN_TEST_SLOW_ANSWER_MS");

  std::string viewer_fingerprint;
  std::string host_fingerprint;
  // With a PIN, both ends' certificate fingerprints go into the gate, the viewer's from its offer
  // and the host's from the answer. This has to come before args.pin is moved into the gate below.
  if (args.pin) {
    auto offered = sdp_fingerprint(args.offer_sdp);
    if (!offered) co_return Error("no fingerprint in the offer");
    auto answered = sdp_fingerprint(answer_sdp);
    if (!answered) co_return Error("no fingerprint in the answer");
    viewer_fingerprint = std::move(*offered);
    host_fingerprint = std::move(*answered);
  }
  PeerEventSender pin_events = args.peer_events;
  auto report = [pin_events, id](PinEvent event) mutable {
    if (std::holds_alternative<PinAccepted>(event)) {
      pin_events.send(PeerEvent{id, PeerPinAccepted{}});
    } else {
      // Relies on PinEvent having just the two outcomes; a third one would make std::get throw.
      pin_events.send(PeerEvent{id, PeerPinRefused{std::get<PinRefused>(event).message}});
    }
  };
  PinGate gate = PinGate::create(std::move(args.pin), viewer_fingerprint, host_fingerprint, std::move(report));

  // Copied out before the gate is moved into the control inputs; the encoder and the channel
  // dispatcher both get this same signal.
  auto pin_passed = gate.pin_passed;
  auto video_stop = std::make_shared<std::atomic<bool>>(false);
  // Starts as true so that the stream opens with a keyframe, as a decoder cannot begin without
  // one. Viewer requests, the sample writer and the control channel share the flag with the
  // encoder.
  auto keyframe_wanted = std::make_shared<std::atomic<bool>>(true);
  auto [size_tx, size_rx] = base::watch<ScreenSize>(ScreenSize{0, 0});
  auto [quality_tx, quality_rx] = base::watch<std::optional<QualityStep>>(std::nullopt);

  // From here on the peer owns what is started: an early return destroys it, which raises
  // video_stop and aborts the tasks spawned so far.
  auto peer = std::make_unique<HostPeer>();
  peer->id = id;
  peer->connection = connection;
  peer->outbox = outbox;
  peer->video_stop = video_stop;

  if (video) peer->tasks.push_back(base::spawn(runtime, forward_keyframe_requests(track, keyframe_wanted)));

  auto [units_tx, units_rx] = base::bounded_channel<EncodedUnit>(kUnitChannelCapacity);

  DispatchInputs dispatch;
  if (video) {
    VideoPumpInputs pump;
    pump.frames = args.capture->frames();
    pump.video_stop = video_stop;
    pump.keyframe_wanted = keyframe_wanted;
    pump.pin_passed = pin_passed;
    pump.link = link;
    pump.current_quality = std::move(quality_tx);
    pump.units = units_tx;
    pump.screen_size = std::move(size_tx);
    try {
      start_encoder_thread(std::move(pump));
    } catch (const std::system_error& e) {
      co_return Error(fmt::format("could not start the encoder thread: {}", e.what()));
    }
  } else {
    // Without a pump, the dispatcher keeps the sending ends, since the control channel gets the
    // receiving ends in either case.
    dispatch.screen_size.emplace(std::move(size_tx));
    dispatch.current_quality.emplace(std::move(quality_tx));
  }

  if (sender) {
    peer->tasks.push_back(base::spawn(
        runtime, write_video_samples(VideoOutput::of(sender, track), ssrc, std::move(units_rx), keyframe_wanted)));
  }

  dispatch.channels = std::move(channels_rx);
  // Filled by position, so the order must follow the fields of ControlChannelInputs. The flags for
  // clipboard, video and terminal are all bool, and swapping them would still compile.
  dispatch.control = ControlChannelInputs{
      args.input,      std::move(gate),       args.computer_name, args.os_name,          keyframe_wanted,
      size_rx,         quality_rx,            args.capture,       args.clipboard_allowed, video,
      args.terminal_allowed, std::move(args.start_clipboard),
  };
  dispatch.pin_passed = pin_passed;
  dispatch.terminal_allowed = args.terminal_allowed;
  dispatch.terminal = std::move(args.terminal);
  dispatch.terminal_word = std::make_shared<std::atomic<std::uint64_t>>(0);
  peer->tasks.push_back(base::spawn(runtime, dispatch_data_channels(std::move(dispatch))));

  peer->answer = std::move(answer_sdp);
  co_return std::move(peer);
}

}  // namespace

base::Task<void> add_remote_candidate(HostPeer& peer, std::optional<proto::IceCandidate> candidate) {
  if (!candidate) co_return;
  std::optional<rtc::IceCandidate> c = rtc::IceCandidate{std::move(candidate->candidate), std::move(candidate->sdp_mid),
                                                         candidate->sdp_mline_index,
                                                         std::move(candidate->username_fragment)};
  auto added = co_await rtc::async_add_ice_candidate(*peer.connection, std::move(c));
  if (!added) TVX_DEBUG(kPeerLog, "add_ice_candidate: {}", added.error().to_string());
}

// To be called after the answer has gone out; earlier, the viewer would get candidates for a
// description it does not have yet.
void release_held_candidates(HostPeer& peer) {
  if (peer.outbox) peer.outbox->release();
}

base::Task<void> close_host_peer(std::unique_ptr<HostPeer> peer, std::chrono::milliseconds limit) {
  if (!peer) co_return;
  // Raised before the wait, so that encoding can wind down during the up to `limit` the close may
  // take.
  if (peer->video_stop) peer->video_stop->store(true);
  if (peer->connection) {
    const bool closed = co_await close_connection(*peer->connection, limit);
    if (!closed) TVX_WARN(kPeerLog, "the peer connection did not close within {} ms; dropping it", limit.count());
  }
  // Runs the destructor, which aborts the tasks. It comes after the close, so they can go on while
  // the connection shuts down.
  peer.reset();
}

}  // namespace tolvexan::host
