// The transports under the connection: ICE, its candidates and datagrams,
// and the DTLS handshake over it.
#include "rtc_impl/peer_connection_impl.hpp"

namespace tolvexan::rtc {

void PeerConnection::Impl::on_servers_resolved(const std::vector<IceTransport::Server>& servers) {
  if (!servers_pending_) return;
  servers_pending_ = false;
  if (closed_) return;
  ice_->set_servers(servers);
  if (gathering_started_)
    if (auto started = ice_->gather(); !started) fail(std::move(started).error());
}

void PeerConnection::Impl::on_ice_candidate(std::string candidate) {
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

void PeerConnection::Impl::on_ice_gathering_done() {
  if (closed_) return;
  {
    std::lock_guard lock(snapshot_mutex_);
    if (local_)
      for (auto& m : local_->media)
        if (m.mid == local_mid_) m.end_of_candidates = true;
  }
  set_gathering(GatheringState::complete);
}

void PeerConnection::Impl::set_gathering(GatheringState s) {
  notify([s](PeerHandler& h) { h.on_gathering_state(s); });
}

void PeerConnection::Impl::on_ice_state(IceState s) {
  if (closed_) return;
  switch (s) {
    case IceState::connected:
      // Only what comes from the other side says that a disconnected
      // connection works again (heard_from_peer), not the agent's view of
      // its pairs.
      if (!ice_connected_) TVX_DEBUG(kPeerConnectionLog, "ICE connected");
      ice_connected_ = true;
      maybe_start_dtls();
      break;
    case IceState::failed:
      fail(Error("ICE failed: no candidate pair works"));
      break;
    case IceState::checking:
      if (state_ == PeerConnectionState::new_) set_state(PeerConnectionState::connecting);
      break;
    default:
      break;
  }
}

void PeerConnection::Impl::on_ice_data(std::vector<std::uint8_t> data) {
  if (close_finishing_) return;
  const auto kind = classify(data);
  // While our SCTP shutdown runs, DTLS is still read: it carries the other
  // side's SHUTDOWN-ACK (or ABORT), its close_notify, and the SACKs for
  // what was sent just before the close. Nothing of it reaches the user:
  // every callback on the way checks closed_. Media is done with.
  if (closed_ && kind != PacketKind::dtls) return;
  switch (kind) {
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

void PeerConnection::Impl::maybe_start_dtls() {
  if (closed_) return;
  if (!dtls_ && remote_ && local_ready() && !remote_fingerprint_.empty()) {
    std::weak_ptr<Impl> weak = shared_from_this();
    DtlsTransport::Events ev;
    ev.send_datagram = [this](std::span<const std::uint8_t> d) { ice_->send(d); };
    ev.on_connected = [this] { on_dtls_connected(); };
    ev.on_data = [this](std::span<const std::uint8_t> d) {
      heard_from_peer();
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

bool PeerConnection::Impl::data_channels_negotiated() {
  std::lock_guard lock(snapshot_mutex_);
  auto taken = [](const std::optional<Description>& d) {
    if (!d) return false;
    const auto* app = d->find_media("application");
    return app && app->port != 0;
  };
  return taken(local_) && taken(remote_);
}

bool PeerConnection::Impl::local_ready() {
  std::lock_guard lock(snapshot_mutex_);
  return local_.has_value();
}

void PeerConnection::Impl::on_dtls_connected() {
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
    if (!data_shaper_) return send_sctp_packet(p);
    auto now = LinkShaper::Clock::now();
    data_shaper_->offer(now, std::vector<std::uint8_t>(p.begin(), p.end()));
    release_shaped_data(now);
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
    if (auto it = channels_.find(stream); it != channels_.end()) it->second->set_transport_held(bytes);
  };
  ev.on_closed = [this] { on_remote_closed(); };
  ev.may_receive = [this] {
    // Once closing, what comes is dropped unread by the user: holding it
    // back would keep the end of the shutdown waiting behind it.
    if (closed_ || read_ahead_->may_take(ReadAhead::Clock::now())) return true;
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

void PeerConnection::Impl::send_sctp_packet(std::span<const std::uint8_t> packet) {
  if (dtls_ && dtls_->is_connected()) {
    auto sent = dtls_->send(packet);
    if (!sent) TVX_DEBUG(kPeerConnectionLog, "{}", sent.error().to_string());
  }
}

void PeerConnection::Impl::release_shaped_data(LinkShaper::Instant now) {
  for (auto& p : data_shaper_->release(now)) send_sctp_packet(p);
  auto next = data_shaper_->next_release();
  if (!next || data_shaper_armed_) return;
  data_shaper_armed_ = true;
  data_shaper_timer_->expires_at(*next);
  data_shaper_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      s->data_shaper_armed_ = false;
      // Also while closing: the shutdown of the association goes this way.
      s->release_shaped_data(LinkShaper::Clock::now());
    }
  });
}

void PeerConnection::Impl::watch_stall() {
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

void PeerConnection::Impl::start_consent_watch() {
  consent_.emplace(config_.silence, ConsentWatch::Clock::now());
  arm_consent_timer();
}

void PeerConnection::Impl::heard_from_peer() {
  if (!consent_ || closed_) return;
  consent_->heard(ConsentWatch::Clock::now());
  if (state_ != PeerConnectionState::disconnected) return;
  TVX_INFO(kPeerConnectionLog, "the other side is heard again");
  set_state(PeerConnectionState::connected);
  arm_consent_timer();  // it waited for the expiry; now for the next silence
}

void PeerConnection::Impl::arm_consent_timer() {
  // One wait for the next change, however much comes in the meantime: the
  // timer looks again when it fires.
  consent_timer_->expires_at(consent_->next_change(ConsentWatch::Clock::now()));
  consent_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    s->on_consent_timer();
  });
}

void PeerConnection::Impl::on_consent_timer() {
  if (!consent_ || closed_ || state_ == PeerConnectionState::failed || state_ == PeerConnectionState::closed) return;
  const auto now = ConsentWatch::Clock::now();
  // A wait that ends far past its time means that this side did not run
  // (its process was stopped): what the other side sent meanwhile is still
  // waiting to be read, and that time is not its silence.
  if (const auto late = now - consent_timer_->expiry(); late > kOwnStall) {
    TVX_DEBUG(kPeerConnectionLog, "this side did not run for {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    consent_->not_listening_for(late, now);
  }
  const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(consent_->silent_for(now)).count();
  switch (consent_->verdict(now)) {
    case ConsentWatch::Verdict::expired:
      return fail(Error(fmt::format("the other side's consent expired: nothing came from it for {:.1f} s",
                                    static_cast<double>(silent_ms) / 1000)));
    case ConsentWatch::Verdict::disconnected:
      if (state_ == PeerConnectionState::connected) {
        TVX_INFO(kPeerConnectionLog, "disconnected: nothing came from the other side for {:.1f} s",
                 static_cast<double>(silent_ms) / 1000);
        set_state(PeerConnectionState::disconnected);
      }
      break;
    case ConsentWatch::Verdict::connected:
      break;
  }
  arm_consent_timer();
}

}  // namespace tolvexan::rtc
