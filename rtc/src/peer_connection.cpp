// The peer connection: its state lives on one strand; libnice and usrsctp
// reach it only through posts, and the user sees it through the event queue.
#include "tolvexan/rtc/peer_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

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
#include "rtc_impl/transport/demux.hpp"
#include "rtc_impl/transport/dtls_transport.hpp"
#include "rtc_impl/transport/ice_transport.hpp"
#include "rtc_impl/transport/link_shaper.hpp"
#include "rtc_impl/transport/sctp_transport.hpp"
#include "rtc_impl/transport/srtp_session.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {

namespace {
constexpr const char* kPeerConnectionLog = "tolvexan_rtc::peer";
constexpr std::uint16_t kSctpPort = 5000;
constexpr std::size_t kDefaultRemoteMaxMessage = 65536;  // when the description names none
constexpr std::size_t kUnlimitedMessageCap = 16 * 1024 * 1024;

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // stays below 2^62, as the origin line wants
}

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

RtcpFeedback parse_feedback(std::string_view text) {
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, sp)), std::string(text.substr(sp + 1))};
}

std::string feedback_text(const RtcpFeedback& fb) {
  return fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter;
}

bool sends(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }
bool receives(Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; }
}  // namespace

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "closed";
}

std::string_view to_string(GatheringState state) {
  switch (state) {
    case GatheringState::new_: return "new";
    case GatheringState::gathering: return "gathering";
    case GatheringState::complete: return "complete";
  }
  return "complete";
}

class PeerConnection::Impl : public ChannelOwner,
                             public MediaOwner,
                             public std::enable_shared_from_this<PeerConnection::Impl> {
 public:
  Impl(Configuration config, std::shared_ptr<PeerHandler> handler)
      : config_(std::move(config)), handler_(std::move(handler)), strand_(make_strand()) {
    Poster post = config_.post;
    if (!post) post = [](std::function<void()> f) { asio::post(runtime(), std::move(f)); };
    events_ = std::make_shared<EventQueue>(std::move(post));
    session_id_ = random_u64();
  }

  Result<void> init() {
    prepare_stack();
    TVX_TRY(certificate_, Certificate::generate());
    std::weak_ptr<Impl> weak = shared_from_this();
    Strand strand = strand_;
    IceTransport::Events ev;
    ev.on_candidate = [weak, strand](std::string c) {
      asio::post(strand, [weak, c = std::move(c)]() mutable {
        if (auto s = weak.lock()) s->on_ice_candidate(std::move(c));
      });
    };
    ev.on_gathering_done = [weak, strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->on_ice_gathering_done();
      });
    };
    ev.on_state = [weak, strand](IceState st) {
      asio::post(strand, [weak, st] {
        if (auto s = weak.lock()) s->on_ice_state(st);
      });
    };
    // Datagrams wait in the inbox for the strand, which takes all that
    // arrived in one go: one hop for a burst instead of one a datagram.
    ev.on_data = [weak, strand, inbox = inbox_](std::vector<std::uint8_t> d) {
      std::lock_guard lock(inbox->mutex);
      if (inbox->datagrams.size() >= Inbox::kMostDatagrams) return;  // dropped, as the network would
      inbox->datagrams.push_back(std::move(d));
      if (std::exchange(inbox->posted, true)) return;
      asio::post(strand, [weak, inbox] {
        std::vector<std::vector<std::uint8_t>> taken;
        {
          std::lock_guard lock(inbox->mutex);
          taken.swap(inbox->datagrams);
          inbox->posted = false;
        }
        auto s = weak.lock();
        for (auto& datagram : taken) {
          if (s) s->on_ice_data(std::move(datagram));
        }
      });
    };
    TVX_TRY(ice_, IceTransport::create(config_, std::move(ev)));
    // Server names are looked up off this thread and the stack's; gathering
    // waits for them, for kServerLookupLimit at most.
    servers_pending_ = true;
    resolve_ice_servers(config_.ice_servers, kServerLookupLimit,
                        [weak, strand](std::vector<IceTransport::Server> servers) {
                          asio::post(strand, [weak, servers = std::move(servers)] {
                            if (auto s = weak.lock()) s->on_servers_resolved(servers);
                          });
                        });
    read_ahead_ = std::make_shared<ReadAhead>(config_.max_read_ahead, [weak, strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock(); s && s->sctp_) s->sctp_->resume_receive();
      });
    });
    cname_ = fmt::format("{:016x}", random_u64());
    chain_timer_ = std::make_unique<asio::steady_timer>(strand_);
    shaper_timer_ = std::make_unique<asio::steady_timer>(strand_);
    stall_timer_ = std::make_unique<asio::steady_timer>(strand_);
    if (config_.impairment.active()) shaper_ = std::make_unique<LinkShaper>(config_.impairment);
    return {};
  }

  // The chain every RTP and RTCP packet passes; built once, before the
  // connection is used.
  void set_media(MediaSettings media, std::vector<std::shared_ptr<Interceptor>> interceptors) {
    media_ = std::move(media);
    chain_ = std::make_unique<InterceptorChain>(
        std::move(interceptors), [this](ChainMessage m) { send_to_network(std::move(m)); },
        [this](ChainMessage m) { deliver_to_application(std::move(m)); });
  }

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

  MediaSection base_section(std::string kind, std::string mid, const std::string& setup) const {
    MediaSection m;
    m.kind = std::move(kind);
    m.mid = std::move(mid);
    m.ice_ufrag = ice_->local_ufrag();
    m.ice_pwd = ice_->local_pwd();
    m.fingerprint = certificate_->fingerprint();
    m.setup = setup;
    return m;
  }

  MediaSection application_section(std::string mid, const std::string& setup) const {
    auto m = base_section("application", std::move(mid), setup);
    m.protocol = "UDP/DTLS/SCTP";
    m.formats = {"webrtc-datachannel"};
    m.sctp_port = kSctpPort;
    m.max_message_size = config_.max_message_size;
    return m;
  }

  MediaSection video_section(std::string mid, const std::string& setup, const VideoSetup& video) const {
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

  Result<Description> make_offer() {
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

  Result<Description> make_answer() {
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

  static MediaSection rejected(const MediaSection& offered) {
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

  Result<void> apply_local(Description d) {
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

  Result<void> apply_remote(Description d) {
    if (closed_) return Error("the peer connection is closed");
    if (auto mids = d.check_mids(); !mids) return std::move(mids).error().context("set_remote_description");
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
    } else if (remote_) {
      return Error("set_remote_description: renegotiation is not supported");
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
    auto fingerprint = d.fingerprint_of(*first);
    if (!ufrag || !pwd) return Error("the remote description has no ICE credentials");
    if (!fingerprint) return Error("the remote description has no fingerprint");
    if (auto setup = d.setup_of(*first); d.type == SdpType::answer) {
      if (setup == std::string("actpass")) return Error("the answer has setup:actpass");
      dtls_client_ = setup != std::string("active");
    }
    remote_fingerprint_ = *fingerprint;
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

  Result<void> apply_candidate(const std::optional<IceCandidate>& candidate) {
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

  // The section whose transport the remote side uses: the BUNDLE group's
  // tag, else the first accepted section. None when the description has
  // neither (apply_remote refuses such a description).
  const MediaSection* remote_transport_section() const {
    if (!remote_) return nullptr;
    if (!remote_->bundle.empty()) return remote_->find_mid(remote_->bundle.front());
    for (const auto& m : remote_->media)
      if (m.port != 0) return &m;
    return nullptr;
  }

  // ---- ICE ----------------------------------------------------------------

  void on_servers_resolved(const std::vector<IceTransport::Server>& servers) {
    if (!servers_pending_) return;
    servers_pending_ = false;
    if (closed_) return;
    ice_->set_servers(servers);
    if (gathering_started_)
      if (auto started = ice_->gather(); !started) fail(std::move(started).error());
  }

  void on_ice_candidate(std::string candidate) {
    if (closed_) return;
    if (config_.transport_policy == TransportPolicy::relay && candidate.find(" typ relay") == std::string::npos)
      return;
    IceCandidate c{candidate, local_mid_, std::uint16_t{0}, ice_->local_ufrag()};
    {
      std::lock_guard lock(snapshot_mutex_);
      if (local_)
        for (auto& m : local_->media)
          if (m.mid == local_mid_ && m.candidates.size() < 64) m.candidates.push_back(candidate);
    }
    notify([c](PeerHandler& h) { h.on_local_candidate(c); });
  }

  void on_ice_gathering_done() {
    if (closed_) return;
    {
      std::lock_guard lock(snapshot_mutex_);
      if (local_)
        for (auto& m : local_->media)
          if (m.mid == local_mid_) m.end_of_candidates = true;
    }
    set_gathering(GatheringState::complete);
  }

  void set_gathering(GatheringState s) {
    notify([s](PeerHandler& h) { h.on_gathering_state(s); });
  }

  void on_ice_state(IceState s) {
    if (closed_) return;
    switch (s) {
      case IceState::connected:
        if (!ice_connected_) TVX_DEBUG(kPeerConnectionLog, "ICE connected");
        ice_connected_ = true;
        if (state_ == PeerConnectionState::disconnected && dtls_ && dtls_->is_connected())
          set_state(PeerConnectionState::connected);
        maybe_start_dtls();
        break;
      case IceState::failed:
        if (dtls_ && dtls_->is_connected())
          set_state(PeerConnectionState::disconnected);
        fail(Error("ICE failed: no candidate pair works"));
        break;
      case IceState::checking:
        if (state_ == PeerConnectionState::new_) set_state(PeerConnectionState::connecting);
        break;
      default:
        break;
    }
  }

  void on_ice_data(std::vector<std::uint8_t> data) {
    if (closed_) return;
    switch (classify(data)) {
      case PacketKind::dtls:
        if (dtls_) dtls_->incoming(data);
        break;
      case PacketKind::rtp:
        on_media_datagram(std::move(data), MessageKind::rtp);
        break;
      case PacketKind::rtcp:
        on_media_datagram(std::move(data), MessageKind::rtcp);
        break;
      default:
        TVX_DEBUG(kPeerConnectionLog, "dropping a datagram of unknown kind (first byte {})", data.empty() ? 0 : data[0]);
        break;
    }
  }

  // ---- DTLS ---------------------------------------------------------------

  void maybe_start_dtls() {
    if (closed_) return;
    if (!dtls_ && remote_ && local_ready() && !remote_fingerprint_.empty()) {
      std::weak_ptr<Impl> weak = shared_from_this();
      DtlsTransport::Events ev;
      ev.send_datagram = [this](std::span<const std::uint8_t> d) { ice_->send(d); };
      ev.on_connected = [this] { on_dtls_connected(); };
      ev.on_data = [this](std::span<const std::uint8_t> d) {
        if (sctp_) sctp_->incoming(d);
      };
      ev.on_closed = [this] { on_remote_closed(); };
      ev.on_failed = [this](Error e) { fail(std::move(e)); };
      auto made = DtlsTransport::create(certificate_, dtls_client_, remote_fingerprint_, strand_, std::move(ev));
      if (!made) return fail(std::move(made).error());
      dtls_ = std::move(*made);
      TVX_DEBUG(kPeerConnectionLog, "DTLS role: {}", dtls_client_ ? "client" : "server");
    }
    if (dtls_ && ice_connected_ && dtls_client_) dtls_->start();
  }

  // Whether both descriptions keep an application section.
  bool data_channels_negotiated() {
    std::lock_guard lock(snapshot_mutex_);
    auto taken = [](const std::optional<Description>& d) {
      if (!d) return false;
      const auto* app = d->find_media("application");
      return app && app->port != 0;
    };
    return taken(local_) && taken(remote_);
  }

  bool local_ready() {
    std::lock_guard lock(snapshot_mutex_);
    return local_.has_value();
  }

  void on_dtls_connected() {
    {
      std::lock_guard lock(snapshot_mutex_);
      SrtpKeys keys;
      keys.profile = dtls_->srtp_profile();
      keys.material = dtls_->srtp_material();
      keys.is_client = dtls_client_;
      if (!keys.profile.empty()) srtp_keys_ = keys;
      if (!keys.profile.empty()) {
        auto made = SrtpSession::create(keys.profile, keys.material, keys.is_client);
        if (made)
          srtp_ = std::move(*made);
        else
          TVX_WARN(kPeerConnectionLog, "no SRTP: {}", made.error().to_string());
      }
    }
    start_sending();
    if (!data_channels_negotiated()) {
      // Media only: nothing more to set up.
      set_state(PeerConnectionState::connected);
      return;
    }
    SctpTransport::Events ev;
    ev.send_packet = [this](std::span<const std::uint8_t> p) {
      if (dtls_ && dtls_->is_connected()) {
        auto sent = dtls_->send(p);
        if (!sent) TVX_DEBUG(kPeerConnectionLog, "{}", sent.error().to_string());
      }
    };
    ev.on_connected = [this] { on_sctp_connected(); };
    ev.on_message = [this](std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) {
      on_sctp_message(stream, ppid, std::move(data));
    };
    ev.on_stream_error = [this](std::uint16_t stream, Error e) {
      if (auto it = channels_.find(stream); it != channels_.end()) close_channel(it->second, std::move(e));
    };
    ev.on_incoming_reset = [this](std::uint16_t stream) { on_incoming_reset(stream); };
    ev.on_buffered = [this](std::uint16_t stream, std::size_t bytes) {
      if (auto it = channels_.find(stream); it != channels_.end()) it->second->buffered = bytes;
    };
    ev.on_closed = [this] { on_remote_closed(); };
    ev.may_receive = [this] {
      if (read_ahead_->may_take(ReadAhead::Clock::now())) return true;
      watch_stall();
      return false;
    };
    const auto mtu = ice_->selected_pair_is_loopback() ? SctpTransport::kLoopbackPathMtu : SctpTransport::kPathMtu;
    auto made = SctpTransport::create(strand_, std::move(ev), config_.max_message_size, mtu);
    if (!made) return fail(std::move(made).error());
    sctp_ = std::move(*made);
    if (auto connected = sctp_->connect(kSctpPort, remote_sctp_port_); !connected)
      return fail(std::move(connected).error());
  }

  // Readers that hold the read-ahead for long are told of in the log: the
  // other side's sends wait until they let go.
  void watch_stall() {
    if (stall_watched_) return;
    stall_watched_ = true;
    stall_timer_->expires_after(ReadAhead::kStallWarning);
    stall_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      s->stall_watched_ = false;
      if (s->closed_) return;
      if (auto held = s->read_ahead_->overdue(ReadAhead::Clock::now())) {
        TVX_WARN(kPeerConnectionLog,
                 "data-channel readers have held {} bytes of received messages for {} s; nothing more is read "
                 "from the other side until they let go",
                 s->read_ahead_->unread(), std::chrono::duration_cast<std::chrono::seconds>(*held).count());
      } else if (s->read_ahead_->stall_pending()) {
        s->watch_stall();  // a later stall, not yet due
      }
    });
  }

  // ---- SCTP and channels ----------------------------------------------------

  std::uint16_t next_stream() {
    std::uint16_t s = dtls_client_ ? 0 : 1;
    while (channels_.count(s)) s = static_cast<std::uint16_t>(s + 2);
    return s;
  }

  void on_sctp_connected() {
    set_state(PeerConnectionState::connected);
    auto waiting = std::move(unassigned_);
    unassigned_.clear();
    for (auto& ch : waiting) open_channel(ch);
  }

  void open_channel(const std::shared_ptr<DataChannel::State>& ch) {
    if (ch->closed) return;
    auto stream = next_stream();
    ch->stream = stream;
    ch->remote_max_message_size = remote_max_message_;
    channels_[stream] = ch;
    dcep::Open open;
    open.label = ch->label;
    open.protocol = ch->protocol;
    if (ch->init.max_retransmits) {
      open.channel_type = ch->init.ordered ? dcep::kPartialRexmit : dcep::kPartialRexmitUnordered;
      open.reliability = *ch->init.max_retransmits;
    } else if (ch->init.max_packet_life_time_ms) {
      open.channel_type = ch->init.ordered ? dcep::kPartialTimed : dcep::kPartialTimedUnordered;
      open.reliability = *ch->init.max_packet_life_time_ms;
    } else {
      open.channel_type = ch->init.ordered ? dcep::kReliable : dcep::kReliableUnordered;
    }
    send_control(stream, dcep::serialize(open));
  }

  void send_control(std::uint16_t stream, std::vector<std::uint8_t> data) {
    SctpTransport::Outgoing out;
    out.stream = stream;
    out.ppid = dcep::kControl;
    out.data = std::move(data);
    sctp_->send(std::move(out));
  }

  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) {
    if (closed_) return;
    if (ppid == dcep::kControl) {
      auto parsed = dcep::parse(data);
      if (!parsed) return fail(std::move(parsed).error().context("a bad data channel control message"));
      if (std::holds_alternative<dcep::Ack>(*parsed)) {
        auto it = channels_.find(stream);
        if (it == channels_.end() || it->second->open) return;
        it->second->open = true;
        it->second->deliver([](DataChannelHandler& h) { h.on_open(); });
        return;
      }
      auto& open = std::get<dcep::Open>(*parsed);
      if (channels_.count(stream))
        return fail(Error(fmt::format("DATA_CHANNEL_OPEN on stream {}, which is in use", stream)));
      auto ch = std::make_shared<DataChannel::State>();
      ch->owner = weak_from_this();
      ch->events = events_;
      ch->label = open.label;
      ch->protocol = open.protocol;
      ch->init.ordered = open.ordered();
      if ((open.channel_type & 0x7f) == dcep::kPartialRexmit)
        ch->init.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability, 65535));
      if ((open.channel_type & 0x7f) == dcep::kPartialTimed) ch->init.max_packet_life_time_ms = open.reliability;
      ch->stream = stream;
      ch->remote_max_message_size = remote_max_message_;
      ch->open = true;
      channels_[stream] = ch;
      send_control(stream, dcep::serialize(dcep::Ack{}));
      auto channel = std::make_shared<DataChannel>(ch);
      notify([channel](PeerHandler& h) { h.on_data_channel(channel); });
      ch->deliver([](DataChannelHandler& h) { h.on_open(); });
      return;
    }
    auto it = channels_.find(stream);
    if (it == channels_.end()) {
      TVX_DEBUG(kPeerConnectionLog, "a message on stream {}, which has no channel", stream);
      return;
    }
    auto& ch = it->second;
    Message m;
    switch (ppid) {
      case dcep::kString: m.binary = false; m.data = std::move(data); break;
      case dcep::kBinary: m.binary = true; m.data = std::move(data); break;
      case dcep::kStringEmpty: m.binary = false; break;
      case dcep::kBinaryEmpty: m.binary = true; break;
      default:
        return close_channel(ch, Error(fmt::format("data channel {}: unknown payload protocol {}", ch->label, ppid)));
    }
    m.hold = read_ahead_->claim(m.data.size());
    ch->deliver([m = std::move(m)](DataChannelHandler& h) mutable { h.on_message(std::move(m)); });
  }

  void on_incoming_reset(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    auto ch = it->second;
    if (!ch->reset_sent) {
      ch->reset_sent = true;
      sctp_->reset_stream(stream);
    }
    finish_channel(ch);
  }

  // Closes a channel from this side (reset of the outgoing stream).
  void close_channel(const std::shared_ptr<DataChannel::State>& ch, std::optional<Error> error = std::nullopt) {
    if (ch->closed || ch->close_requested) return;
    ch->close_requested = true;
    if (error) {
      TVX_DEBUG(kPeerConnectionLog, "{}", error->to_string());
      ch->deliver([e = *error](DataChannelHandler& h) { h.on_error(e); });
    }
    int stream = ch->stream;
    if (stream < 0 || !sctp_ || !sctp_->is_connected()) {
      auto pos = std::find(unassigned_.begin(), unassigned_.end(), ch);
      if (pos != unassigned_.end()) unassigned_.erase(pos);
      return finish_channel(ch);
    }
    ch->reset_sent = true;
    sctp_->reset_stream(static_cast<std::uint16_t>(stream));
  }

  void finish_channel(const std::shared_ptr<DataChannel::State>& ch) {
    if (ch->closed.exchange(true)) return;
    ch->open = false;
    if (int stream = ch->stream; stream >= 0) channels_.erase(static_cast<std::uint16_t>(stream));
    ch->deliver([](DataChannelHandler& h) { h.on_close(); });
  }

  void close_all_channels() {
    auto channels = channels_;
    for (auto& [stream, ch] : channels) finish_channel(ch);
    auto waiting = std::move(unassigned_);
    unassigned_.clear();
    for (auto& ch : waiting) finish_channel(ch);
  }

  // ChannelOwner
  void channel_send(std::shared_ptr<DataChannel::State> ch, Message message, DataChannel::SendDone done) override {
    run([ch = std::move(ch), message = std::move(message), done = std::move(done)](Impl& self) mutable {
      auto finish = [&self, done](Result<void> r) {
        if (done) self.complete(Completion<void>(done), std::move(r));
      };
      if (ch->closed || ch->close_requested) return finish(Error("data channel: closed"));
      if (!ch->open || !self.sctp_) return finish(Error("data channel: not open"));
      if (message.data.size() > ch->remote_max_message_size)
        return finish(Error(fmt::format("data channel: a message of {} bytes is larger than the {} the peer accepts",
                                        message.data.size(), ch->remote_max_message_size.load())));
      std::uint32_t ppid = message.binary ? (message.data.empty() ? dcep::kBinaryEmpty : dcep::kBinary)
                                          : (message.data.empty() ? dcep::kStringEmpty : dcep::kString);
      SctpTransport::Outgoing out{.stream = static_cast<std::uint16_t>(ch->stream.load()),
                                  .ppid = ppid,
                                  .data = std::move(message.data),
                                  .ordered = ch->init.ordered,
                                  .max_retransmits = ch->init.max_retransmits,
                                  .max_packet_life_time_ms = ch->init.max_packet_life_time_ms,
                                  .done = {}};
      if (done) out.done = [weak = self.weak_from_this(), done](Result<void> r) {
        if (auto s = weak.lock()) s->complete(Completion<void>(done), std::move(r));
      };
      self.sctp_->send(std::move(out));
    });
  }

  void channel_close(std::shared_ptr<DataChannel::State> ch) override {
    run([ch = std::move(ch)](Impl& self) { self.close_channel(ch); });
  }

  Result<std::shared_ptr<DataChannel>> make_channel(std::string label, DataChannelInit init) {
    if (closed_) return Error("the peer connection is closed");
    if (label.size() > 65535 || init.protocol.size() > 65535) return Error("data channel: label or protocol too long");
    if (init.max_retransmits && init.max_packet_life_time_ms)
      return Error("data channel: max_retransmits and max_packet_life_time_ms exclude each other");
    auto ch = std::make_shared<DataChannel::State>();
    ch->owner = weak_from_this();
    ch->events = events_;
    ch->label = std::move(label);
    ch->protocol = init.protocol;
    ch->init = std::move(init);
    if (sctp_ && sctp_->is_connected())
      open_channel(ch);
    else
      unassigned_.push_back(ch);
    return std::make_shared<DataChannel>(ch);
  }

  // ---- media ----------------------------------------------------------------

  // The video section our media settings make: every codec with its own
  // feedback and the registered one, the extensions numbered from 1.
  VideoSetup media_video(Direction direction) const {
    VideoSetup v;
    v.direction = direction;
    for (const auto& c : media_.video_codecs()) {
      Codec codec;
      codec.payload_type = c.payload_type;
      auto slash = c.mime_type.find('/');
      codec.name = slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1);
      codec.clock_rate = c.clock_rate;
      codec.channels = c.channels;
      codec.fmtp = c.fmtp;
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
      std::string stream = init.stream_id.empty() ? "-" : init.stream_id;
      std::string track = init.track_id.empty() ? init.label : init.track_id;
      v.attributes.push_back(fmt::format("msid:{} {}", stream, track));
      v.attributes.push_back(fmt::format("ssrc:{} cname:{}", ssrc, cname_));
      v.attributes.push_back(fmt::format("ssrc:{} msid:{} {}", ssrc, stream, track));
    }
    return v;
  }

  Result<void> check_media_change(std::string_view what) {
    if (closed_) return Error("the peer connection is closed");
    if (local_ready()) return Error(fmt::format("{}: a local description is set already", what));
    return {};
  }

  Result<std::shared_ptr<RtpSender>> attach_track(std::shared_ptr<LocalVideoTrack> track) {
    TVX_CHECK(check_media_change("add_track"));
    if (!track) return Error("add_track: no track");
    if (track->init().kind != "video") return Error(fmt::format("add_track: a {} track is not supported", track->init().kind));
    if (local_track_) return Error("add_track: the connection sends one video track at most");
    if (media_.video_codecs().empty()) return Error("add_track: no video codec is registered");
    if (!track->impl()->attach(weak_from_this(), events_))
      return Error("add_track: the track is sent on another connection");
    local_track_ = track;
    sender_ = std::make_shared<RtpSender::Impl>(track);
    video_wanted_send_ = true;
    video_ = media_video(video_wanted_recv_ ? Direction::sendrecv : Direction::sendonly);
    return std::make_shared<RtpSender>(sender_);
  }

  Result<void> add_receiver(const std::string& kind, Direction direction) {
    TVX_CHECK(check_media_change("add_transceiver"));
    if (kind != "video") return Error(fmt::format("add_transceiver: {} is not supported", kind));
    if (direction != Direction::recvonly) return Error("add_transceiver: only a receiving section can be added");
    if (media_.video_codecs().empty()) return Error("add_transceiver: no video codec is registered");
    video_wanted_recv_ = true;
    video_ = media_video(video_wanted_send_ ? Direction::sendrecv : Direction::recvonly);
    return {};
  }

  // Both descriptions are known: bind what the video section settled.
  void negotiated() {
    if (negotiated_) return;
    std::optional<Description> local;
    {
      std::lock_guard lock(snapshot_mutex_);
      local = local_;
    }
    if (!local || !remote_) return;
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

  // The local stream starts once it is negotiated and SRTP is keyed: only
  // then do the sender's parameters list the codec, so that the first
  // sample written after they do (a keyframe, usually) reaches the other
  // side.
  void start_sending() {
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
    sender_->set_parameters(std::move(params));
    TVX_DEBUG(kPeerConnectionLog, "sending video: SSRC {}, payload type {}", info.ssrc, codec.payload_type);
    chain_->timeout(MediaClock::now());
    arm_chain_timer();
  }

  void on_media_datagram(std::vector<std::uint8_t> data, MessageKind kind) {
    if (!srtp_ || media_closed_) return;
    auto clear = kind == MessageKind::rtp ? srtp_->unprotect_rtp(data) : srtp_->unprotect_rtcp(data);
    if (!clear) {
      TVX_DEBUG(kPeerConnectionLog, "dropping an SRTP datagram: {}", clear.error().to_string());
      return;
    }
    auto now = MediaClock::now();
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
      m.keyframe_request = std::any_of(m.rtcp.begin(), m.rtcp.end(), [](const rtcp::Packet& p) {
        return std::holds_alternative<rtcp::PictureLossIndication>(p) ||
               std::holds_alternative<rtcp::FullIntraRequest>(p);
      });
    }
    m.bytes = std::move(data);
    chain_->read(std::move(m));
    arm_chain_timer();
  }

  // A packet of a known remote stream passes; the first packet of a new
  // one makes its track, binds it on the chain and tells the handler.
  bool admit_rtp(const std::vector<std::uint8_t>& data, MediaInstant now) {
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
    if (remote_tracks_.size() >= kMaxRemoteStreams) return false;
    StreamInfo info;
    info.ssrc = ssrc;
    info.payload_type = codec->payload_type;
    info.clock_rate = codec->clock_rate;
    info.mime_type = codec->mime_type;
    info.extensions = receiving_->extensions;
    info.feedback = codec->feedback;
    chain_->bind_remote_stream(info);
    remote_streams_.push_back(info);
    auto track = std::make_shared<RemoteTrack::Impl>(receiving_->mid, ssrc, *codec, weak_from_this(), events_);
    remote_tracks_[ssrc] = track;
    TVX_DEBUG(kPeerConnectionLog, "receiving video: SSRC {}, payload type {}", ssrc, codec->payload_type);
    auto pub = std::make_shared<RemoteTrack>(track);
    notify([pub](PeerHandler& h) { h.on_track(pub); });
    chain_->timeout(now);
    return true;
  }

  void deliver_to_application(ChainMessage m) {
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

  void send_to_network(ChainMessage m) {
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
    if (!shaper_->offer(now, std::move(m.bytes))) return;
    release_shaped(now);
  }

  void release_shaped(LinkShaper::Instant now) {
    for (auto& d : shaper_->release(now)) ice_->send(d);
    auto next = shaper_->next_release();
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

  // Wakes the chain at the earliest instant one of its interceptors asked for.
  void arm_chain_timer(std::optional<MediaInstant> not_before = std::nullopt) {
    if (media_closed_) return;
    auto next = chain_->next_timeout();
    if (!next) return;
    if (not_before && *next < *not_before) next = not_before;  // no spinning on a deadline left in the past
    if (chain_timer_at_ && *chain_timer_at_ <= *next) return;
    chain_timer_at_ = *next;
    chain_timer_->expires_at(*next);
    chain_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->on_chain_timer();
    });
  }

  void on_chain_timer() {
    chain_timer_at_.reset();
    if (media_closed_) return;
    auto now = MediaClock::now();
    chain_->timeout(now);
    arm_chain_timer(now + std::chrono::milliseconds(1));
  }

  void write_local_rtp(std::vector<std::vector<std::uint8_t>> packets) {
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

  Result<void> write_local_rtcp(std::vector<std::uint8_t> datagram) {
    if (media_closed_) return Error("write_rtcp: the connection is closed");
    if (!rtcp::parse_compound(datagram)) return Error("write_rtcp: not an RTCP datagram");
    ChainMessage m;
    m.kind = MessageKind::rtcp;
    m.bytes = std::move(datagram);
    m.instant = MediaClock::now();
    chain_->write(std::move(m));
    arm_chain_timer();
    return {};
  }

  // MediaOwner
  void media_send_rtp(std::vector<std::vector<std::uint8_t>> packets) override {
    run([packets = std::move(packets)](Impl& self) mutable { self.write_local_rtp(std::move(packets)); });
  }
  void media_send_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) override {
    run([datagram = std::move(datagram), done = std::move(done)](Impl& self) mutable {
      self.complete(Completion<void>(std::move(done)), self.write_local_rtcp(std::move(datagram)));
    });
  }

  void close_media() {
    if (media_closed_) return;
    media_closed_ = true;
    if (chain_timer_) chain_timer_->cancel();
    if (shaper_timer_) shaper_timer_->cancel();
    if (stall_timer_) stall_timer_->cancel();
    if (chain_) {
      if (local_stream_) chain_->unbind_local_stream(*local_stream_);
      for (const auto& info : remote_streams_) chain_->unbind_remote_stream(info);
      chain_->close();
    }
    if (local_track_) local_track_->impl()->close();
    for (auto& [ssrc, track] : remote_tracks_) track->end();
  }

  // ---- state and ending -------------------------------------------------------

  void set_state(PeerConnectionState s) {
    if (state_ == s || state_ == PeerConnectionState::closed) return;
    if (state_ == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
    state_ = s;
    {
      std::lock_guard lock(snapshot_mutex_);
      state_snapshot_ = s;
    }
    notify([s](PeerHandler& h) { h.on_connection_state(s); });
  }

  void fail(Error error) {
    if (closed_ || state_ == PeerConnectionState::failed) return;
    TVX_DEBUG(kPeerConnectionLog, "peer failed: {}", error.to_string());
    notify([error](PeerHandler& h) { h.on_failure(error); });
    close_all_channels();
    close_media();
    if (sctp_) sctp_->close();
    set_state(PeerConnectionState::failed);
    run([](Impl& self) {
      if (self.dtls_) self.dtls_->close();
      if (self.ice_) self.ice_->stop();
    });
  }

  void on_remote_closed() {
    if (closed_) return finish_close();  // our own shutdown has completed
    if (state_ == PeerConnectionState::failed) return;
    TVX_DEBUG(kPeerConnectionLog, "the other side closed the connection");
    close_all_channels();
    begin_close({});
  }

  void begin_close(std::function<void()> done) {
    if (done) close_waiters_.push_back(std::move(done));
    if (closed_) {
      if (close_finished_) flush_close_waiters();
      return;
    }
    closed_ = true;
    close_all_channels();
    close_media();
    if (sctp_ && sctp_->is_connected() && dtls_ && dtls_->is_connected()) {
      // Let what was sent reach the other side first, for a second at most.
      sctp_->shutdown();
      close_timer_ = std::make_unique<asio::steady_timer>(strand_, std::chrono::seconds(1));
      // The wait keeps this alive, also when the public object is gone.
      close_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->finish_close();
      });
      return;
    }
    finish_close();
  }

  void finish_close() {
    if (close_finished_ || close_finishing_) return;
    close_finishing_ = true;
    if (close_timer_) close_timer_->cancel();
    if (sctp_) sctp_->close();  // the ABORT it may make is posted ahead of what follows
    run([](Impl& self) {
      if (self.dtls_) self.dtls_->close();
      if (self.ice_) self.ice_->stop();
      self.close_finished_ = true;
      self.set_state(PeerConnectionState::closed);
      self.flush_close_waiters();
    });
  }

  void flush_close_waiters() {
    auto waiters = std::move(close_waiters_);
    close_waiters_.clear();
    for (auto& w : waiters) events_->push(std::move(w));
  }

  Configuration config_;
  std::shared_ptr<PeerHandler> handler_;
  Strand strand_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<ReadAhead> read_ahead_;
  std::unique_ptr<asio::steady_timer> stall_timer_;
  bool stall_watched_ = false;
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
  std::string remote_fingerprint_;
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

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                              std::shared_ptr<PeerHandler> handler) {
  auto impl = std::make_shared<Impl>(std::move(config), std::move(handler));
  TVX_CHECK(impl->init());
  impl->set_media({}, {});
  return std::make_shared<PeerConnection>(std::move(impl));
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                              std::shared_ptr<PeerHandler> handler,
                                                              MediaSettings media, InterceptorRegistry interceptors) {
  TVX_TRY(auto built, interceptors.build());
  auto impl = std::make_shared<Impl>(std::move(config), std::move(handler));
  TVX_CHECK(impl->init());
  impl->set_media(std::move(media), std::move(built));
  return std::make_shared<PeerConnection>(std::move(impl));
}

void PeerConnection::add_track(std::shared_ptr<LocalVideoTrack> track, Completion<std::shared_ptr<RtpSender>> done) {
  impl_->run([track = std::move(track), done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.attach_track(std::move(track)));
  });
}

void PeerConnection::add_transceiver(std::string kind, Direction direction, Completion<void> done) {
  impl_->run([kind = std::move(kind), direction, done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.add_receiver(kind, direction));
  });
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  impl_->run([](Impl& self) { self.begin_close({}); });
}

void PeerConnection::set_video(VideoSetup video) {
  impl_->run([video = std::move(video)](Impl& self) mutable { self.video_ = std::move(video); });
}

void PeerConnection::create_offer(Completion<Description> done) {
  impl_->run([done = std::move(done)](Impl& self) mutable { self.complete(std::move(done), self.make_offer()); });
}

void PeerConnection::create_answer(Completion<Description> done) {
  impl_->run([done = std::move(done)](Impl& self) mutable { self.complete(std::move(done), self.make_answer()); });
}

void PeerConnection::set_local_description(Description description, Completion<void> done) {
  impl_->run([d = std::move(description), done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.apply_local(std::move(d)));
  });
}

void PeerConnection::set_remote_description(Description description, Completion<void> done) {
  impl_->run([d = std::move(description), done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.apply_remote(std::move(d)));
  });
}

void PeerConnection::add_ice_candidate(std::optional<IceCandidate> candidate, Completion<void> done) {
  impl_->run([c = std::move(candidate), done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.apply_candidate(c));
  });
}

void PeerConnection::create_data_channel(std::string label, DataChannelInit init,
                                         Completion<std::shared_ptr<DataChannel>> done) {
  impl_->run([label = std::move(label), init = std::move(init), done = std::move(done)](Impl& self) mutable {
    self.complete(std::move(done), self.make_channel(std::move(label), std::move(init)));
  });
}

void PeerConnection::close(std::function<void()> done) {
  impl_->run([done = std::move(done)](Impl& self) mutable { self.begin_close(std::move(done)); });
}

PeerConnectionState PeerConnection::state() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->state_snapshot_;
}

std::optional<Description> PeerConnection::local_description() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->local_;
}

std::optional<Description> PeerConnection::remote_description() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->remote_;
}

std::string PeerConnection::local_fingerprint() const { return impl_->certificate_->fingerprint(); }

void prepare_stack() { SrtpSession::prepare(); }

PeerConnection::ReadAheadUse PeerConnection::read_ahead_use() const {
  const auto& r = impl_->read_ahead_;
  return r ? ReadAheadUse{r->unread(), r->most()} : ReadAheadUse{};
}

std::optional<PeerConnection::SrtpKeys> PeerConnection::srtp_keys() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->srtp_keys_;
}

}  // namespace tolvexan::rtc
