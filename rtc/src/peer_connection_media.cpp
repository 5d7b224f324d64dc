// The media: tracks and receivers, the interceptor chain between them and
// SRTP, and the shaping of what goes out.
#include "rtc_impl/peer_connection_impl.hpp"

namespace tolvexan::rtc {

namespace {

// Splits at the first space: "nack pli" gives type "nack" and parameter "pli", while
// "transport-cc" gives an empty parameter. feedback_text joins the two again.
RtcpFeedback parse_feedback(std::string_view text) {
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, sp)), std::string(text.substr(sp + 1))};
}

std::string feedback_text(const RtcpFeedback& fb) {
  return fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter;
}

}  // namespace

// Builds the section from the registered settings and, when sending, from the local track. The
// result is a snapshot, so attach_track and add_receiver each build it anew after changing what it
// depends on.
VideoSetup PeerConnection::Impl::media_video(Direction direction) const {
  VideoSetup v;
  v.direction = direction;
  for (const auto& c : media_.video_codecs()) {
    Codec codec;
    codec.payload_type = c.payload_type;
    // The description wants the bare codec name: "video/VP8" becomes "VP8". negotiated puts the
    // prefix back.
    auto slash = c.mime_type.find('/');
    codec.name = slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1);
    codec.clock_rate = c.clock_rate;
    codec.channels = c.channels;
    codec.fmtp = c.fmtp;
    // Feedback is compared as text, so an entry named both by the codec and by the general
    // registration is listed once, in the place where the codec had it.
    auto add = [&codec](const RtcpFeedback& fb) {
      auto text = feedback_text(fb);
      if (std::find(codec.feedback.begin(), codec.feedback.end(), text) == codec.feedback.end())
        codec.feedback.push_back(std::move(text));
    };
    for (const auto& fb : c.feedback) add(fb);
    for (const auto& fb : media_.video_feedback()) add(fb);
    v.codecs.push_back(std::move(codec));
  }
  std::uint16_t id = 1;
  for (const auto& uri : media_.video_extensions()) v.extmaps.push_back(Extmap{id++, uri});
  if (local_track_ && sends(direction)) {
    const auto& init = local_track_->init();
    auto ssrc = local_track_->ssrc();
    // In an msid, "-" stands for a track that belongs to no stream. With no stream id and the
    // track id "cam" the attribute reads "msid:- cam".
    std::string stream = init.stream_id.empty() ? "-" : init.stream_id;
    std::string track = init.track_id.empty() ? init.label : init.track_id;
    v.attributes.push_back(fmt::format("msid:{} {}", stream, track));
    v.attributes.push_back(fmt::format("ssrc:{} cname:{}", ssrc, cname_));
    v.attributes.push_back(fmt::format("ssrc:{} msid:{} {}", ssrc, stream, track));
  }
  return v;
}

// Tracks and receivers can change up to the moment a local description is set, since that
// description has already told the other side what the section holds.
Result<void> PeerConnection::Impl::check_media_change(std::string_view what) {
  if (closed_) return Error("the peer connection is closed");
  if (local_ready()) return Error(fmt::format("{}: a local description is set already", what));
  return {};
}

Result<std::shared_ptr<RtpSender>> PeerConnection::Impl::attach_track(std::shared_ptr<LocalVideoTrack> track) {
  TVX_CHECK(check_media_change("add_track"));
  if (!track) return Error("add_track: no track");
  if (track->init().kind != "video") return Error(fmt::format("add_track: a {} track is not supported", track->init().kind));
  if (local_track_) return Error("add_track: the connection sends one video track at most");
  if (media_.video_codecs().empty()) return Error("add_track: no video codec is registered");
  // The last of the checks, because it ties the track to this connection: a call refused for
  // another reason leaves the track free for use elsewhere.
  if (!track->impl()->attach(weak_from_this(), events_))
    return Error("add_track: the track is sent on another connection");
  local_track_ = track;
  sender_ = std::make_shared<RtpSender::Impl>(track);
  video_wanted_send_ = true;
  // Built after local_track_ is set, or the SSRC and msid lines would be missing. If a receiver
  // was added earlier the section becomes sendrecv, and add_receiver does the same in the opposite
  // order.
  video_ = media_video(video_wanted_recv_ ? Direction::sendrecv : Direction::sendonly);
  return std::make_shared<RtpSender>(sender_);
}

Result<void> PeerConnection::Impl::add_receiver(const std::string& kind, Direction direction) {
  TVX_CHECK(check_media_change("add_transceiver"));
  if (kind != "video") return Error(fmt::format("add_transceiver: {} is not supported", kind));
  if (direction != Direction::recvonly) return Error("add_transceiver: only a receiving section can be added");
  if (media_.video_codecs().empty()) return Error("add_transceiver: no video codec is registered");
  video_wanted_recv_ = true;
  video_ = media_video(video_wanted_send_ ? Direction::sendrecv : Direction::recvonly);
  return {};
}

// Settles the video once both descriptions are there; calls before that return without effect. It
// fills sending_ and receiving_, from which start_sending and admit_rtp work later.
void PeerConnection::Impl::negotiated() {
  if (negotiated_) return;
  std::optional<Description> local;
  {
    std::lock_guard lock(snapshot_mutex_);
    local = local_;
  }
  if (!local || !remote_) return;
  // Set before the video is examined, so an outcome without usable video is final too and later
  // calls do not look again.
  negotiated_ = true;
  const Description& answer = local->type == SdpType::answer ? *local : *remote_;
  const MediaSection* settled = nullptr;
  for (const auto& m : answer.media)
    if (m.kind == "video" && m.port != 0 && !m.codecs.empty()) {
      settled = &m;
      break;
    }
  if (!settled) return;
  const MediaSection* ours = local->find_mid(settled->mid);
  const MediaSection* theirs = remote_->find_mid(settled->mid);
  if (!ours || !theirs) return;

  // The codecs both sides listed for the payload types of the answer,
  // in the answer's order, with the feedback both named.
  std::vector<std::pair<CodecParameters, std::vector<RtcpFeedback>>> codecs;
  // Matching goes by payload type alone. If the answer lists 96 and 97 but the offer has just 96,
  // then 97 is skipped. For the codecs kept, our "nack", "nack pli" and "transport-cc" against
  // their "nack" and "nack pli" leave the first two.
  for (const auto& c : settled->codecs) {
    auto mine = std::find_if(ours->codecs.begin(), ours->codecs.end(),
                             [&](const Codec& x) { return x.payload_type == c.payload_type; });
    auto other = std::find_if(theirs->codecs.begin(), theirs->codecs.end(),
                              [&](const Codec& x) { return x.payload_type == c.payload_type; });
    if (mine == ours->codecs.end() || other == theirs->codecs.end()) continue;
    CodecParameters p;
    p.mime_type = "video/" + mine->name;
    p.clock_rate = mine->clock_rate;
    p.channels = mine->channels;
    p.fmtp = mine->fmtp;
    p.payload_type = mine->payload_type;
    std::vector<RtcpFeedback> feedback;
    for (const auto& fb : mine->feedback)
      if (std::find(other->feedback.begin(), other->feedback.end(), fb) != other->feedback.end())
        feedback.push_back(parse_feedback(fb));
    p.feedback = feedback;
    codecs.emplace_back(std::move(p), std::move(feedback));
  }
  if (codecs.empty()) return;
  auto now = MediaClock::now();
  // What this side does, as the answer settled it.
  Direction direction = local->type == SdpType::answer ? settled->direction : reverse(settled->direction);

  if (sends(direction) && local_track_) {
    // Sending uses one codec, the first in the answer's order that both sides have. Receiving
    // below accepts every codec that was matched.
    const auto& [codec, feedback] = codecs.front();
    StreamInfo info;
    info.ssrc = local_track_->ssrc();
    info.payload_type = codec.payload_type;
    info.clock_rate = codec.clock_rate;
    info.mime_type = codec.mime_type;
    info.extensions = settled->extmaps;
    info.feedback = feedback;
    sending_ = Sending{info, codec};
  }
  if (receives(direction)) {
    Receiving r;
    r.mid = settled->mid;
    r.extensions = settled->extmaps;
    for (auto& [codec, feedback] : codecs) r.codecs.push_back(codec);
    receiving_ = std::move(r);
  }
  start_sending();
  chain_->timeout(now);
  arm_chain_timer();
}

// Does nothing until negotiation has filled sending_ and SRTP has its keys, and a set
// local_stream_ stops a second start. sending_ is filled only when a local track exists, and
// attach_track creates sender_ with it, so neither is checked here.
void PeerConnection::Impl::start_sending() {
  if (!sending_ || local_stream_ || !srtp_ || media_closed_) return;
  const auto& info = sending_->info;
  const auto& codec = sending_->codec;
  chain_->bind_local_stream(info);
  local_stream_ = info;
  local_track_->impl()->bind(codec.payload_type, codec.clock_rate);
  SendParameters params;
  params.codecs = {codec};
  params.extensions = info.extensions;
  params.ssrcs = {info.ssrc};
  // The parameters come last: once the application can see the codec, the chain and the track are
  // already bound.
  sender_->set_parameters(std::move(params));
  TVX_DEBUG(kPeerConnectionLog, "sending video: SSRC {}, payload type {}", info.ssrc, codec.payload_type);
  chain_->timeout(MediaClock::now());
  arm_chain_timer();
}

// The way in: decrypt, admit the stream, then pass the packet through the chain. SRTP works in
// place, so after this line data holds the clear packet.
void PeerConnection::Impl::on_media_datagram(std::vector<std::uint8_t> data, MessageKind kind) {
  if (!srtp_ || media_closed_) return;
  auto clear = kind == MessageKind::rtp ? srtp_->unprotect_rtp(data) : srtp_->unprotect_rtcp(data);
  if (!clear) {
    TVX_DEBUG(kPeerConnectionLog, "dropping an SRTP datagram: {}", clear.error().to_string());
    return;
  }
  // Placed after the decryption, because a datagram that fails authentication must not count as a
  // sign of life from the other side.
  heard_from_peer();
  auto now = MediaClock::now();
  // A new stream has to be bound on the chain before its first packet is read there.
  if (kind == MessageKind::rtp && !admit_rtp(data, now)) return;
  ChainMessage m;
  m.kind = kind;
  m.instant = now;
  if (kind == MessageKind::rtcp) {
    auto packets = rtcp::parse_compound(data);
    if (!packets) {
      TVX_DEBUG(kPeerConnectionLog, "dropping an RTCP datagram: {}", packets.error().to_string());
      return;
    }
    m.rtcp = std::move(*packets);
    // Both a picture loss indication and a full intra request ask for a keyframe. One flag for the
    // whole datagram spares later readers the search through its packets.
    m.keyframe_request = std::any_of(m.rtcp.begin(), m.rtcp.end(), [](const rtcp::Packet& p) {
      return std::holds_alternative<rtcp::PictureLossIndication>(p) ||
             std::holds_alternative<rtcp::FullIntraRequest>(p);
    });
  }
  // Moved last, since admit_rtp and the RTCP parser both read the clear bytes.
  m.bytes = std::move(data);
  chain_->read(std::move(m));
  arm_chain_timer();
}

// Answers whether the packet may enter the chain. A known SSRC passes at once, without another
// look at its payload type; a new one needs a negotiated receiving side, a negotiated payload type
// and a free place among the remote streams.
bool PeerConnection::Impl::admit_rtp(const std::vector<std::uint8_t>& data, MediaInstant now) {
  auto view = RtpView::parse(data);
  if (!view) return false;
  auto ssrc = view->ssrc();
  if (remote_tracks_.count(ssrc)) return true;
  if (!receiving_) return false;
  auto codec = std::find_if(receiving_->codecs.begin(), receiving_->codecs.end(),
                            [&](const CodecParameters& c) { return c.payload_type == view->payload_type(); });
  if (codec == receiving_->codecs.end()) {
    TVX_DEBUG(kPeerConnectionLog, "dropping RTP of SSRC {} with payload type {}, which was not negotiated", ssrc,
              view->payload_type());
    return false;
  }
  // Each new SSRC costs a track and a chain binding, so their number is bounded: with 16 streams
  // known, packets of a seventeenth are dropped.
  if (remote_tracks_.size() >= kMaxRemoteStreams) return false;
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = codec->payload_type;
  info.clock_rate = codec->clock_rate;
  info.mime_type = codec->mime_type;
  info.extensions = receiving_->extensions;
  info.feedback = codec->feedback;
  chain_->bind_remote_stream(info);
  // Kept so that close_media can unbind the stream with the same description it was bound with.
  remote_streams_.push_back(info);
  auto track = std::make_shared<RemoteTrack::Impl>(receiving_->mid, ssrc, *codec, weak_from_this(), events_);
  // Entered before the packet goes on to the chain, because deliver_to_application looks the track
  // up here.
  remote_tracks_[ssrc] = track;
  TVX_DEBUG(kPeerConnectionLog, "receiving video: SSRC {}, payload type {}", ssrc, codec->payload_type);
  auto pub = std::make_shared<RemoteTrack>(track);
  notify([pub](PeerHandler& h) { h.on_track(pub); });
  chain_->timeout(now);
  return true;
}

// The incoming packets' last step. RTCP goes to the local track, and without one it is dropped.
// RTP finds its track by the SSRC read from the bytes as they leave the chain.
void PeerConnection::Impl::deliver_to_application(ChainMessage m) {
  if (media_closed_) return;
  if (m.kind == MessageKind::rtcp) {
    if (local_track_ && !m.rtcp.empty()) local_track_->impl()->deliver_rtcp(std::move(m.rtcp));
    return;
  }
  auto view = RtpView::parse(m.bytes);
  if (!view) return;
  auto it = remote_tracks_.find(view->ssrc());
  if (it == remote_tracks_.end()) return;
  it->second->push(std::move(m.bytes), m.instant);
}

// The outgoing packets' last step. Encryption comes after the chain, so interceptors work on clear
// packets, and before the shaper, which holds datagrams ready for the wire.
void PeerConnection::Impl::send_to_network(ChainMessage m) {
  if (media_closed_ || !srtp_) return;
  auto r = m.kind == MessageKind::rtp ? srtp_->protect_rtp(m.bytes) : srtp_->protect_rtcp(m.bytes);
  if (!r) {
    TVX_DEBUG(kPeerConnectionLog, "cannot protect an outgoing packet: {}", r.error().to_string());
    return;
  }
  if (!shaper_) {
    ice_->send(m.bytes);
    return;
  }
  auto now = LinkShaper::Clock::now();
  // A packet the shaper does not take ends here. After one it takes, whatever is already due goes
  // out at once instead of waiting for the timer.
  if (!shaper_->offer(now, std::move(m.bytes))) return;
  release_shaped(now);
}

void PeerConnection::Impl::release_shaped(LinkShaper::Instant now) {
  for (auto& d : shaper_->release(now)) ice_->send(d);
  auto next = shaper_->next_release();
  // One wait is pending at a time. Packets offered meanwhile set no second one; the handler clears
  // the flag and calls this function again, which then arms the timer for what is left.
  if (!next || shaper_armed_) return;
  shaper_armed_ = true;
  shaper_timer_->expires_at(*next);
  shaper_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      s->shaper_armed_ = false;
      if (!s->closed_) s->release_shaped(LinkShaper::Clock::now());
    }
  });
}

// Keeps a single timer at the chain's earliest deadline. It is called after each step that may
// have given an interceptor a new deadline.
void PeerConnection::Impl::arm_chain_timer(std::optional<MediaInstant> not_before) {
  if (media_closed_) return;
  auto next = chain_->next_timeout();
  if (!next) return;
  if (not_before && *next < *not_before) next = not_before;  // no spinning on a deadline left in the past
  // An earlier or equal wait stands: with the timer at 100 ms, a deadline of 150 ms changes
  // nothing, as on_chain_timer will arm again. A deadline of 80 ms moves the timer, and the
  // replaced wait ends with an error code that its handler ignores.
  if (chain_timer_at_ && *chain_timer_at_ <= *next) return;
  chain_timer_at_ = *next;
  chain_timer_->expires_at(*next);
  chain_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_chain_timer();
  });
}

void PeerConnection::Impl::on_chain_timer() {
  // Cleared first, or arm_chain_timer would take the wait that has just ended for a pending one
  // and set no new timer.
  chain_timer_at_.reset();
  if (media_closed_) return;
  auto now = MediaClock::now();
  chain_->timeout(now);
  // The floor of 1 ms applies here, right after the deadlines were served: if the chain still
  // reports one 5 ms in the past, the next wake comes 1 ms from now.
  arm_chain_timer(now + std::chrono::milliseconds(1));
}

// Packets written before start_sending has bound the stream are dropped. The whole batch shares
// one instant, and the timer is looked at once after the last packet.
void PeerConnection::Impl::write_local_rtp(std::vector<std::vector<std::uint8_t>> packets) {
  if (media_closed_ || !local_stream_) return;
  auto now = MediaClock::now();
  for (auto& p : packets) {
    ChainMessage m;
    m.kind = MessageKind::rtp;
    m.bytes = std::move(p);
    m.instant = now;
    chain_->write(std::move(m));
  }
  arm_chain_timer();
}

Result<void> PeerConnection::Impl::write_local_rtcp(std::vector<std::uint8_t> datagram) {
  if (media_closed_) return Error("write_rtcp: the connection is closed");
  // Parsed as a check alone; the chain gets the raw bytes. No local stream is required, so a side
  // that just receives can send its feedback too.
  if (!rtcp::parse_compound(datagram)) return Error("write_rtcp: not an RTCP datagram");
  ChainMessage m;
  m.kind = MessageKind::rtcp;
  m.bytes = std::move(datagram);
  m.instant = MediaClock::now();
  chain_->write(std::move(m));
  arm_chain_timer();
  return {};
}

void PeerConnection::Impl::media_send_rtp(std::vector<std::vector<std::uint8_t>> packets) {
  run([packets = std::move(packets)](Impl& self) mutable { self.write_local_rtp(std::move(packets)); });
}

// The completion goes through the event queue. Success means that the datagram was valid and
// handed to the chain, not that it has reached the network.
void PeerConnection::Impl::media_send_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) {
  run([datagram = std::move(datagram), done = std::move(done)](Impl& self) mutable {
    self.complete(Completion<void>(std::move(done)), self.write_local_rtcp(std::move(datagram)));
  });
}

void PeerConnection::Impl::close_media() {
  if (media_closed_) return;
  // Set before the chain is taken down, so that whatever still arrives at send_to_network or
  // deliver_to_application during the unbinding is dropped, and no timer is armed again.
  media_closed_ = true;
  if (chain_timer_) chain_timer_->cancel();
  if (shaper_timer_) shaper_timer_->cancel();
  if (stall_timer_) stall_timer_->cancel();
  // Streams are unbound while the chain is still open, then the chain is closed, and the tracks
  // end last. The pointers are checked because a connection can be closed before these parts were
  // made.
  if (chain_) {
    if (local_stream_) chain_->unbind_local_stream(*local_stream_);
    for (const auto& info : remote_streams_) chain_->unbind_remote_stream(info);
    chain_->close();
  }
  if (local_track_) local_track_->impl()->close();
  for (auto& [ssrc, track] : remote_tracks_) track->end();
}

}  // namespace tolvexan::rtc
