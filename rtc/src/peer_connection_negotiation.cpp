// Descriptions: the offer and the answer made, and those of either side
// taken in, with the codecs they agree on.
#include "rtc_impl/peer_connection_impl.hpp"

namespace tolvexan::rtc {

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string fmtp_value(const std::string& fmtp, std::string_view key) {
  std::size_t pos = 0;
  while (pos < fmtp.size()) {
    auto end = fmtp.find(';', pos);
    auto item = fmtp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    auto eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

// The H.264 profile a profile-level-id names (RFC 6184 section 8.1): the
// constrained profiles are told apart by their constraint flags. Levels do
// not matter: both sides send at the level they like.
enum class H264Profile { unknown, constrained_baseline, baseline, main, extended, high, constrained_high };

H264Profile h264_profile(const std::string& fmtp) {
  auto id = fmtp_value(fmtp, "profile-level-id");
  if (id.empty()) id = "42000a";  // the default when the parameter is absent
  if (id.size() != 6) return H264Profile::unknown;
  unsigned value = 0;
  for (char c : id) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return H264Profile::unknown;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  unsigned idc = value >> 16, iop = (value >> 8) & 0xff;
  bool set0 = iop & 0x80, set1 = iop & 0x40, set3 = iop & 0x10;
  switch (idc) {
    case 0x42: return set1 ? H264Profile::constrained_baseline : H264Profile::baseline;
    case 0x4d: return set0 ? H264Profile::constrained_baseline : H264Profile::main;
    case 0x58:
      if (set0 && set1) return H264Profile::constrained_baseline;
      return set0 ? H264Profile::baseline : H264Profile::extended;
    case 0x64:
      if (iop == 0x0c) return H264Profile::constrained_high;
      return set3 ? H264Profile::unknown : H264Profile::high;
    default: return H264Profile::unknown;
  }
}

// Whether an offered codec is one of ours: same name and rate, and for
// H.264 the same packetization mode and a compatible profile.
bool codec_matches(const Codec& ours, const Codec& offered) {
  if (lower(ours.name) != lower(offered.name) || ours.clock_rate != offered.clock_rate) return false;
  if (lower(ours.name) == "h264") {
    auto a = fmtp_value(ours.fmtp, "packetization-mode");
    auto b = fmtp_value(offered.fmtp, "packetization-mode");
    if ((a.empty() ? "0" : a) != (b.empty() ? "0" : b)) return false;
    auto pa = h264_profile(ours.fmtp), pb = h264_profile(offered.fmtp);
    if (pa == H264Profile::unknown || pa != pb) return false;
  }
  return true;
}

}  // namespace

MediaSection PeerConnection::Impl::base_section(std::string kind, std::string mid, const std::string& setup) const {
  MediaSection m;
  m.kind = std::move(kind);
  m.mid = std::move(mid);
  m.ice_ufrag = ice_->local_ufrag();
  m.ice_pwd = ice_->local_pwd();
  m.fingerprints = {certificate_->fingerprint()};
  m.setup = setup;
  return m;
}

MediaSection PeerConnection::Impl::application_section(std::string mid, const std::string& setup) const {
  auto m = base_section("application", std::move(mid), setup);
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  m.sctp_port = kSctpPort;
  m.max_message_size = config_.max_message_size;
  return m;
}

MediaSection PeerConnection::Impl::video_section(std::string mid, const std::string& setup,
                                                 const VideoSetup& video) const {
  auto m = base_section("video", std::move(mid), setup);
  m.protocol = "UDP/TLS/RTP/SAVPF";
  m.direction = video.direction;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;
  m.codecs = video.codecs;
  m.extmaps = video.extmaps;
  m.attributes = video.attributes;
  for (const auto& c : m.codecs) m.formats.push_back(std::to_string(c.payload_type));
  return m;
}

Result<Description> PeerConnection::Impl::make_offer() {
  if (closed_) return Error("the peer connection is closed");
  Description d;
  d.type = SdpType::offer;
  d.session_id = session_id_;
  d.session_version = ++session_version_;
  if (video_) d.media.push_back(video_section(std::to_string(d.media.size()), "actpass", *video_));
  d.media.push_back(application_section(std::to_string(d.media.size()), "actpass"));
  for (const auto& m : d.media) d.bundle.push_back(m.mid);
  return d;
}

Result<Description> PeerConnection::Impl::make_answer() {
  if (closed_) return Error("the peer connection is closed");
  if (!remote_ || remote_->type != SdpType::offer) return Error("create_answer: no remote offer");
  const auto& offer = *remote_;
  Description d;
  d.type = SdpType::answer;
  d.session_id = session_id_;
  d.session_version = ++session_version_;
  auto offer_setup = offer.media.empty() ? std::nullopt : offer.setup_of(offer.media.front());
  std::string setup = offer_setup == std::string("active") ? "passive" : "active";
  for (const auto& om : offer.media) {
    bool bundled = std::find(offer.bundle.begin(), offer.bundle.end(), om.mid) != offer.bundle.end() ||
                   offer.bundle.empty();
    MediaSection m;
    if (om.is_application() && om.port != 0 && bundled) {
      m = application_section(om.mid, setup);
    } else if (om.kind == "video" && om.port != 0 && bundled && video_) {
      m = video_section(om.mid, setup, *video_);
      m.codecs.clear();
      m.formats.clear();
      for (const auto& offered : om.codecs) {
        for (const auto& ours : video_->codecs) {
          if (!codec_matches(ours, offered)) continue;
          Codec c = ours;
          c.payload_type = offered.payload_type;  // the offer's payload type is used
          c.feedback.clear();
          for (const auto& fb : ours.feedback)
            if (std::find(offered.feedback.begin(), offered.feedback.end(), fb) != offered.feedback.end())
              c.feedback.push_back(fb);
          m.codecs.push_back(c);
          m.formats.push_back(std::to_string(c.payload_type));
          break;
        }
      }
      m.extmaps.clear();
      for (const auto& oe : om.extmaps)
        for (const auto& e : video_->extmaps)
          if (e.uri == oe.uri) m.extmaps.push_back(oe);
      m.direction = video_->direction;
      auto allowed = reverse(om.direction);
      auto can_send = [](Direction x) { return x == Direction::sendrecv || x == Direction::sendonly; };
      auto can_recv = [](Direction x) { return x == Direction::sendrecv || x == Direction::recvonly; };
      bool send = can_send(m.direction) && can_send(allowed);
      bool recv = can_recv(m.direction) && can_recv(allowed);
      m.direction = send && recv ? Direction::sendrecv
                    : send       ? Direction::sendonly
                    : recv       ? Direction::recvonly
                                 : Direction::inactive;
      m.rtcp_rsize = om.rtcp_rsize;
      if (!sends(m.direction)) m.attributes.clear();  // msid and ssrc belong to a sender
      if (m.codecs.empty()) m = rejected(om);
    } else {
      m = rejected(om);
    }
    d.media.push_back(std::move(m));
  }
  for (const auto& m : d.media)
    if (m.port != 0) d.bundle.push_back(m.mid);
  if (d.bundle.empty()) return Error("create_answer: the offer has nothing this side can take part in");
  return d;
}

MediaSection PeerConnection::Impl::rejected(const MediaSection& offered) {
  MediaSection m;
  m.kind = offered.kind;
  m.mid = offered.mid;
  m.port = 0;
  m.protocol = offered.protocol;
  m.formats = offered.formats.empty() ? std::vector<std::string>{"0"}
                                      : std::vector<std::string>{offered.formats.front()};
  m.direction = Direction::inactive;
  if (!m.is_application())
    for (const auto& c : offered.codecs)
      if (!offered.formats.empty() && std::to_string(c.payload_type) == offered.formats.front()) m.codecs = {c};
  return m;
}

Result<void> PeerConnection::Impl::apply_local(Description d) {
  if (closed_) return Error("the peer connection is closed");
  if (d.type == SdpType::answer && (!remote_ || remote_->type != SdpType::offer))
    return Error("set_local_description: an answer needs a remote offer");
  if (d.type == SdpType::offer && remote_ && remote_->type == SdpType::offer)
    return Error("set_local_description: an offer while a remote offer is pending");
  const MediaSection* first = nullptr;
  for (const auto& m : d.media)
    if (m.port != 0) {
      first = &m;
      break;
    }
  if (!first) return Error("set_local_description: no accepted media section");
  local_mid_ = first->mid;
  if (d.type == SdpType::answer) {
    auto setup = d.setup_of(*first).value_or("active");
    dtls_client_ = setup != "passive";
  }
  {
    std::lock_guard lock(snapshot_mutex_);
    local_ = d;
  }
  if (!gathering_started_) {
    gathering_started_ = true;
    ice_->set_controlling(d.type == SdpType::offer);
    set_gathering(GatheringState::gathering);
    if (!servers_pending_) TVX_CHECK(ice_->gather());
  }
  if (d.type == SdpType::answer) negotiated();
  maybe_start_dtls();
  return {};
}

Result<void> PeerConnection::Impl::apply_remote(Description d) {
  if (closed_) return Error("the peer connection is closed");
  if (auto mids = d.check_mids(); !mids) return std::move(mids).error().context("set_remote_description");
  if (remote_) {
    // One offer, one answer: what comes after them would replace the
    // credentials and the fingerprints that the running transports were
    // set up with.
    if (d.type == SdpType::answer) return Error("set_remote_description: an answer when no offer of ours waits for one");
    return Error("set_remote_description: renegotiation is not supported");
  }
  if (d.type == SdpType::answer) {
    std::optional<Description> local;
    {
      std::lock_guard lock(snapshot_mutex_);
      local = local_;
    }
    if (!local || local->type != SdpType::offer)
      return Error("set_remote_description: an answer without a local offer");
    for (const auto& m : d.media)
      if (!local->find_mid(m.mid)) return Error(fmt::format("the answer has an unknown mid {}", m.mid));
  }
  const MediaSection* first = nullptr;
  if (!d.bundle.empty()) first = d.find_mid(d.bundle.front());
  if (!first)
    for (const auto& m : d.media)
      if (m.port != 0) {
        first = &m;
        break;
      }
  if (!first || first->port == 0) return Error("the remote description has no accepted media section");
  auto ufrag = d.ice_ufrag_of(*first);
  auto pwd = d.ice_pwd_of(*first);
  if (!ufrag || !pwd) return Error("the remote description has no ICE credentials");
  auto fingerprints = d.certificate_fingerprints();
  if (!fingerprints) return std::move(fingerprints).error().context("set_remote_description");
  if (auto setup = d.setup_of(*first); d.type == SdpType::answer) {
    if (setup == std::string("actpass")) return Error("the answer has setup:actpass");
    dtls_client_ = setup != std::string("active");
  }
  remote_fingerprint_ = std::move(*fingerprints);
  remote_max_message_ = kDefaultRemoteMaxMessage;
  if (const auto* app = d.find_media("application")) {
    remote_sctp_port_ = app->sctp_port.value_or(kSctpPort);
    if (app->max_message_size)
      remote_max_message_ = *app->max_message_size == 0
                                ? kUnlimitedMessageCap
                                : std::min<std::size_t>(*app->max_message_size, kUnlimitedMessageCap);
  }
  TVX_CHECK(ice_->set_remote_credentials(*ufrag, *pwd));
  remote_candidates_ = first->candidates.size();
  for (const auto& c : first->candidates) {
    auto added = ice_->add_remote_candidate(c);
    if (!added) TVX_DEBUG(kPeerConnectionLog, "remote description candidate: {}", added.error().to_string());
  }
  if (first->end_of_candidates) ice_->remote_gathering_done();
  {
    std::lock_guard lock(snapshot_mutex_);
    remote_ = d;
  }
  if (state_ == PeerConnectionState::new_) set_state(PeerConnectionState::connecting);
  if (d.type == SdpType::answer) negotiated();
  maybe_start_dtls();
  return {};
}

Result<void> PeerConnection::Impl::apply_candidate(const std::optional<IceCandidate>& candidate) {
  if (closed_) return Error("the peer connection is closed");
  if (!remote_) return Error("add_ice_candidate: no remote description");
  if (!candidate) {
    ice_->remote_gathering_done();
    return {};
  }
  if (candidate->candidate.empty()) {
    ice_->remote_gathering_done();  // an empty candidate also ends the list
    return {};
  }
  if (candidate->username_fragment) {
    const MediaSection* section = remote_transport_section();
    if (!section) return Error("add_ice_candidate: the remote description has no transport");
    if (*candidate->username_fragment != remote_->ice_ufrag_of(*section).value_or(""))
      return Error("add_ice_candidate: the candidate belongs to another ICE generation");
  }
  if (remote_candidates_ >= kMaxRemoteCandidates)
    return Error(fmt::format("add_ice_candidate: more than {} remote candidates", kMaxRemoteCandidates));
  ++remote_candidates_;
  return ice_->add_remote_candidate(candidate->candidate);
}

const MediaSection* PeerConnection::Impl::remote_transport_section() const {
  if (!remote_) return nullptr;
  if (!remote_->bundle.empty()) return remote_->find_mid(remote_->bundle.front());
  for (const auto& m : remote_->media)
    if (m.port != 0) return &m;
  return nullptr;
}

}  // namespace tolvexan::rtc
