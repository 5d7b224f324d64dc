// One in-process viewer peer on 127.0.0.1 and the host peer that answers
// it, signalling each other directly.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <thread>

#include "host/peer.hpp"
#include "rtc_impl/awaitable.hpp"
#include "session/peer_setup.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "viewer/pin.hpp"

namespace tolvexan::host::testing {

using namespace std::chrono_literals;

using C = proto::Control;

inline constexpr std::string_view kLinkDevice = "d-5e11a0";


// Turns the library's callbacks into channel items and flags that the test can wait on. The flags
// are atomic because connect() polls on the test's thread while callbacks set them.
struct Collected : rtc::PeerHandler, rtc::DataChannelHandler {
  base::UnboundedSender<std::optional<rtc::IceCandidate>> candidates;
  base::UnboundedSender<std::string> messages;
  base::UnboundedSender<std::shared_ptr<rtc::RemoteTrack>> tracks;
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
  void on_local_candidate(rtc::IceCandidate c) override { candidates.send(std::move(c)); }
  void on_gathering_state(rtc::GatheringState s) override {
    // An empty item marks the end of the candidates; viewer_to_host() passes it on to the host as
    // such.
    if (s == rtc::GatheringState::complete) candidates.send(std::nullopt);
  }
  void on_connection_state(rtc::PeerConnectionState s) override {
    // Set once and never cleared, so it tells that the link came up, not that it is still up.
    if (s == rtc::PeerConnectionState::connected) connected = true;
  }
  void on_track(std::shared_ptr<rtc::RemoteTrack> track) override { tracks.send(std::move(track)); }
  void on_message(rtc::Message m) override { messages.send(std::string(m.text())); }
  void on_close() override { closed = true; }
};

// One viewer and the host peer that answers it.
class Link {
 public:
  // Splits each channel: the sending end goes to the viewer's handler or to signalling, the
  // receiving end stays here. The handler's senders must be in place before connect() hands it to
  // the peer connection.
  Link(base::Runtime& rt, PeerEventSender events) : rt_(rt), events_(std::move(events)) {
    auto [ctx, crx] = base::unbounded_channel<std::optional<rtc::IceCandidate>>();
    auto [mtx, mrx] = base::unbounded_channel<std::string>();
    auto [stx, srx] = base::unbounded_channel<proto::Signal>();
    auto [ttx, trx] = base::unbounded_channel<std::shared_ptr<rtc::RemoteTrack>>();
    viewer_->tracks = std::move(ttx);
    tracks_ = std::move(trx);
    viewer_->candidates = std::move(ctx);
    viewer_->messages = std::move(mtx);
    viewer_candidates_ = std::move(crx);
    messages_ = std::move(mrx);
    signals_tx_ = std::move(stx);
    signals_ = std::move(srx);
  }
  ~Link() { close(); }

  // Default arguments for connect(), which a test may change first. A further call replaces the
  // input receiver kept from the one before.
  HostPeerArgs args() {
    auto input = session::thread_channel<InputEvent>();
    // Keeps the receiving end alive for as long as the link, although nothing here reads it. A
    // test that wants to see the input puts its own sender in `input`.
    input_rx_.emplace(std::move(input.second));
    HostPeerArgs a{.input = std::move(input.first)};
    a.session_id = "session-1";
    // A name under .invalid never resolves, so the connection has to come up without the relay.
    a.ice_servers = {proto::IceServer{{"turns:relay.invalid"}, std::nullopt, std::nullopt}};
    a.computer_name = "office-pc";
    a.os_name = "Linux";
    a.clipboard_allowed = false;
    a.signal_out = signals_tx_;
    a.peer_events = events_;
    // Only a placeholder: connect() sets it from the offer.
    a.video_wanted = false;
    return a;
  }

  // Offer (data channels only), answer, candidates both ways, connected.
  // With `video` the viewer also asks to receive the screen.
  ::testing::AssertionResult connect(HostPeerArgs a, std::initializer_list<std::string> labels = {"control"},
                                     bool video = false) {
    rtc::Configuration config;
    config.local_addresses = {"127.0.0.1"};
    auto ex = rt_.executor();
    // Runs the library's work on the test's runtime. The executor is copied into the function, so
    // it does not depend on this call's locals.
    config.post = [ex](std::function<void()> f) { boost::asio::post(ex, std::move(f)); };
    Result<std::shared_ptr<rtc::PeerConnection>> made = Error("not made");
    if (video) {
      rtc::MediaSettings media;
      media.register_video_codec(session::h264_codec_parameters());
      rtc::InterceptorRegistry registry;
      // Works on the settings that already hold the codec; both objects are then moved into
      // create() and must not be used after that.
      if (auto r = rtc::configure_default_interceptors(registry, media); !r)
        return ::testing::AssertionFailure() << r.error().to_string();
      made = rtc::PeerConnection::create(std::move(config), viewer_, std::move(media), std::move(registry));
    } else {
      made = rtc::PeerConnection::create(std::move(config), viewer_);
    }
    if (!made) return ::testing::AssertionFailure() << made.error().to_string();
    viewer_pc_ = *made;
    if (video) {
      // Has to come before the offer, as it puts the video section there that sdp_has_video()
      // looks for below.
      auto added = rt_.block_on(rtc::async_add_transceiver(*viewer_pc_, "video", rtc::Direction::recvonly));
      if (!added) return ::testing::AssertionFailure() << added.error().to_string();
    }
    for (const auto& label : labels) {
      auto ch = rt_.block_on(rtc::async_create_data_channel(*viewer_pc_, label));
      if (!ch) return ::testing::AssertionFailure() << ch.error().to_string();
      channels_.push_back(*ch);
    }
    // Only the first label's channel reports to the handler, so next() sees that channel's
    // messages alone. The list of labels must not be empty.
    channels_.front()->set_handler(viewer_);
    auto offer = rt_.block_on(rtc::async_create_offer(*viewer_pc_));
    if (!offer) return ::testing::AssertionFailure() << offer.error().to_string();
    // Kept as a member because prove() later takes the viewer's fingerprint from it.
    offer_sdp = offer->to_sdp();
    if (!rt_.block_on(rtc::async_set_local_description(*viewer_pc_, *offer)))
      return ::testing::AssertionFailure() << "offer not set";
    a.offer_sdp = offer_sdp;
    a.video_wanted = sdp_has_video(offer_sdp);
    auto peer = rt_.block_on(create_host_peer(std::move(a)));
    if (!peer) return ::testing::AssertionFailure() << peer.error().to_string();
    // Stored before the pumps start, since viewer_to_host() uses it without a check.
    host = std::move(*peer);
    // The conversation queues the answer first, then releases what was held.
    signals_tx_.send(proto::Signal::Answer{"session-1", host->answer});
    release_held_candidates(*host);
    auto answer = rtc::Description::parse(host->answer, rtc::SdpType::answer);
    if (!answer) return ::testing::AssertionFailure() << answer.error().to_string();
    if (!rt_.block_on(rtc::async_set_remote_description(*viewer_pc_, *answer)))
      return ::testing::AssertionFailure() << "answer not taken";
    // The pumps start only now because host_to_viewer() adds candidates, which needs the answer to
    // be in place, and viewer_to_host() needs the host. Candidates that came earlier have been
    // waiting in the channels.
    pumps_.push_back(rt_.spawn(host_to_viewer()));
    pumps_.push_back(rt_.spawn(viewer_to_host()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Both are needed: a connected peer may still have its data channel closed, and send() right
    // after connect() relies on an open one.
    while (!viewer_->connected || !channels_.front()->is_open()) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "not connected";
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionSuccess();
  }

  // The next "control" message from the host, or an error.
  Result<C> next(std::chrono::milliseconds limit = 10s) {
    auto text = messages_.recv_blocking(limit);
    if (!text) return Error("nothing from the host in time");
    // Text that does not parse comes back as an error too, so a failed result is not always a
    // timeout.
    return C::from_json(*text);
  }
  void send(const C& message) { channels_.front()->send_text(message.to_json()); }
  // The index follows the order of the labels given to connect(); one past the end throws.
  std::shared_ptr<rtc::DataChannel> channel(std::size_t i) { return channels_.at(i); }
  // The host's screen track once its first packet has arrived.
  std::shared_ptr<rtc::RemoteTrack> track(std::chrono::milliseconds limit = 10s) {
    auto t = tracks_.recv_blocking(limit);
    return t ? *t : nullptr;
  }

  // The whole PIN proof with `pin`, over both SDPs' fingerprints.
  C::PinResult prove(std::string_view pin) {
    auto viewer_fp = sdp_fingerprint(offer_sdp).value_or("");
    auto host_fp = sdp_fingerprint(host->answer).value_or("");
    // Each side's fingerprint comes from its own SDP, which ties the proof to this connection and
    // not to the PIN alone.
    auto [pending, message] = viewer::start_viewer_pin(kLinkDevice, pin, viewer_fp, host_fp);
    std::optional<viewer::PendingPin> slot(std::move(pending));
    send(C::PinStart{message});
    auto reply = next();
    if (reply && reply->get<C::PinResult>()) return *reply->get<C::PinResult>();  // refused at the start
    if (!reply || !reply->get<C::PinReply>()) {
      // A function that returns a value cannot use the ASSERT macros, so it records the failure
      // and returns an empty result.
      ADD_FAILURE() << "no pin_reply";
      return {};
    }
    auto confirm = viewer::finish_viewer_pin(slot, reply->get<C::PinReply>()->msg, reply->get<C::PinReply>()->confirm);
    // When finishing gives no confirmation, for instance with a wrong PIN, a random one goes out
    // instead, so the host still gets a message to answer and the test can see its verdict.
    send(C::PinConfirm{confirm.value_or(viewer::random_pin_confirm())});
    auto result = next();
    if (!result || !result->get<C::PinResult>()) {
      ADD_FAILURE() << "no pin_result";
      return {};
    }
    return *result->get<C::PinResult>();
  }

  // The order matters: the pumps use both peers, so they are all aborted and joined before either
  // peer is closed. What is already gone is skipped, so the destructor may run this again after a
  // test has.
  void close() {
    for (auto& p : pumps_) p.abort();
    for (auto& p : pumps_) (void)p.join_blocking();
    pumps_.clear();
    if (host) rt_.block_on(close_host_peer(std::move(host), 5000ms));
    if (viewer_pc_) {
      rt_.block_on(rtc::async_close(*viewer_pc_));
      viewer_pc_.reset();
    }
  }

  std::string offer_sdp;
  std::unique_ptr<HostPeer> host;
  // Filled by host_to_viewer() on the runtime without a lock; nothing writes to it once close()
  // has joined the pumps.
  std::vector<proto::Signal> seen_signals;  // what went to the viewer, in order

 private:
  base::Task<void> host_to_viewer() {
    while (auto signal = co_await signals_.recv()) {
      seen_signals.push_back(*signal);
      auto* c = signal->get<proto::Signal::Candidate>();
      // Other signals are only recorded. The answer is among them, and connect() has already
      // applied it directly.
      if (!c) continue;
      std::optional<rtc::IceCandidate> candidate;
      // A signal without a candidate is passed on as an empty one, which tells the viewer that the
      // host has no more.
      if (c->candidate) {
        candidate = rtc::IceCandidate{c->candidate->candidate, c->candidate->sdp_mid, c->candidate->sdp_mline_index,
                                      c->candidate->username_fragment};
      }
      auto added = co_await rtc::async_add_ice_candidate(*viewer_pc_, std::move(candidate));
      (void)added;
    }
  }
  base::Task<void> viewer_to_host() {
    while (auto c = co_await viewer_candidates_.recv()) {
      std::optional<proto::IceCandidate> candidate;
      if (*c) candidate = proto::IceCandidate{(*c)->candidate, (*c)->sdp_mid, (*c)->sdp_mline_index, (*c)->username_fragment};
      co_await add_remote_candidate(*host, std::move(candidate));
    }
  }

  // Held by reference and still used by the destructor, so the runtime must outlive the link.
  base::Runtime& rt_;
  PeerEventSender events_;
  // Shared, as the peer connection and the first channel are given it as their handler too.
  std::shared_ptr<Collected> viewer_ = std::make_shared<Collected>();
  std::shared_ptr<rtc::PeerConnection> viewer_pc_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
  base::Receiver<std::optional<rtc::IceCandidate>> viewer_candidates_;
  base::Receiver<std::string> messages_;
  base::Receiver<std::shared_ptr<rtc::RemoteTrack>> tracks_;
  SignalSender signals_tx_;
  base::Receiver<proto::Signal> signals_;
  std::optional<session::ThreadReceiver<InputEvent>> input_rx_;
  std::vector<base::JoinHandle<void>> pumps_;
};

}  // namespace tolvexan::host::testing
