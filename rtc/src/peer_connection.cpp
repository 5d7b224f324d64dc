// The peer connection: its state lives on one strand; libnice and usrsctp
// reach it only through posts, and the user sees it through the event queue.
// Here: its making, its state and ending, and the public calls; the steps of
// each concern are in the peer_connection_*.cpp files beside it.
#include "tolvexan/rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include "rtc_impl/peer_connection_impl.hpp"

namespace tolvexan::rtc {

namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // stays below 2^62, as the origin line wants
}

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
  // Reached only for a value that no case names; without a default case, compilers can warn about
  // a state left out above.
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

PeerConnection::Impl::Impl(Configuration config, std::shared_ptr<PeerHandler> handler)
    : config_(std::move(config)), handler_(std::move(handler)), strand_(make_strand()) {
  Poster post = config_.post;
  // Without a poster in the configuration, the user's callbacks are posted to the library's own
  // runtime.
  if (!post) post = [](std::function<void()> f) { asio::post(runtime(), std::move(f)); };
  events_ = std::make_shared<EventQueue>(std::move(post));
  session_id_ = random_u64();
}

// Kept apart from the constructor because shared_from_this() needs a shared_ptr that already owns
// the object. The callbacks given out here hold a weak pointer and a copy of the strand, so they
// do not keep the connection alive and touch it only on its strand.
Result<void> PeerConnection::Impl::init() {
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
    // Only the first datagram of a burst posts a task; those that follow while posted is set just
    // join the inbox.
    if (std::exchange(inbox->posted, true)) return;
    asio::post(strand, [weak, inbox] {
      std::vector<std::vector<std::uint8_t>> taken;
      {
        std::lock_guard lock(inbox->mutex);
        taken.swap(inbox->datagrams);
        // Cleared under the same lock as the swap, so a datagram that arrives later posts a new
        // task and none is left waiting without one.
        inbox->posted = false;
      }
      auto s = weak.lock();
      // Handled with the inbox unlocked, so new datagrams can come in meanwhile. If the connection
      // is gone, the taken ones are dropped.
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
      // Room in the read-ahead may be reported while there is no SCTP transport, hence the second
      // check.
      if (auto s = weak.lock(); s && s->sctp_) s->sctp_->resume_receive();
    });
  });
  cname_ = fmt::format("{:016x}", random_u64());
  chain_timer_ = std::make_unique<asio::steady_timer>(strand_);
  shaper_timer_ = std::make_unique<asio::steady_timer>(strand_);
  stall_timer_ = std::make_unique<asio::steady_timer>(strand_);
  consent_timer_ = std::make_unique<asio::steady_timer>(strand_);
  if (config_.impairment.active()) shaper_ = std::make_unique<LinkShaper>(config_.impairment);
  // The data delay has a shaper and a timer of its own, given nothing but that delay and made only
  // when it is above zero.
  if (config_.impairment.data_delay.count() > 0) {
    data_shaper_ = std::make_unique<LinkShaper>(LinkImpairment{.delay = config_.impairment.data_delay});
    data_shaper_timer_ = std::make_unique<asio::steady_timer>(strand_);
  }
  return {};
}

void PeerConnection::Impl::set_media(MediaSettings media, std::vector<std::shared_ptr<Interceptor>> interceptors) {
  media_ = std::move(media);
  // The chain belongs to this object, so the plain this in its two exits holds as long as the
  // chain does. Outgoing messages leave through the first exit, incoming ones through the second.
  chain_ = std::make_unique<InterceptorChain>(
      std::move(interceptors), [this](ChainMessage m) { send_to_network(std::move(m)); },
      [this](ChainMessage m) { deliver_to_application(std::move(m)); });
}

void PeerConnection::Impl::set_state(PeerConnectionState s) {
  // closed is final, failed can lead only to closed, and a repeated state is ignored, so the
  // handler is told of real changes only.
  if (state_ == s || state_ == PeerConnectionState::closed) return;
  if (state_ == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
  state_ = s;
  {
    // state_ belongs to the strand; this copy is what the public state() reads from other threads.
    // The lock ends before the handler is notified.
    std::lock_guard lock(snapshot_mutex_);
    state_snapshot_ = s;
  }
  notify([s](PeerHandler& h) { h.on_connection_state(s); });
  // A return from disconnected to connected does not start a second watch while consent_ is there.
  if (s == PeerConnectionState::connected && !consent_) start_consent_watch();
  if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) consent_timer_->cancel();
}

// Ends the connection on an error, once. The handler is notified of the error before the failed
// state. closed_ stays false, so a later close() still goes through begin_close and on to the
// closed state.
void PeerConnection::Impl::fail(Error error) {
  if (closed_ || state_ == PeerConnectionState::failed) return;
  TVX_DEBUG(kPeerConnectionLog, "peer failed: {}", error.to_string());
  notify([error](PeerHandler& h) { h.on_failure(error); });
  close_all_channels();
  close_media();
  if (sctp_) sctp_->close();
  set_state(PeerConnectionState::failed);
  // Put behind work already posted by closing SCTP, which still needs DTLS and ICE to get out.
  run([](Impl& self) {
    if (self.dtls_) self.dtls_->close();
    if (self.ice_) self.ice_->stop();
  });
}

void PeerConnection::Impl::on_remote_closed() {
  if (closed_) return finish_close();  // our own shutdown has completed
  // The failure has already torn the transports down, and the state stays failed until the
  // application closes.
  if (state_ == PeerConnectionState::failed) return;
  TVX_DEBUG(kPeerConnectionLog, "the other side closed the connection");
  close_all_channels();
  begin_close({});
}

// Can be called repeatedly: the first call does the closing, and the others only add their
// callback. A later call without wait_for_delivery cuts a running wait short, while one with it
// joins the wait. Once the close is finished, a new callback is pushed at once.
void PeerConnection::Impl::begin_close(std::function<void()> done, bool wait_for_delivery) {
  if (done) close_waiters_.push_back(std::move(done));
  if (closed_) {
    if (close_finished_) {
      flush_close_waiters();
    } else if (!wait_for_delivery) {
      finish_close();
    }
    return;
  }
  closed_ = true;
  close_all_channels();
  close_media();
  // Waiting helps only while both SCTP and DTLS are connected; otherwise nothing more could be
  // delivered.
  if (wait_for_delivery && sctp_ && sctp_->is_connected() && dtls_ && dtls_->is_connected()) {
    // Let what was sent reach the other side first, for a second at most.
    sctp_->shutdown();
    close_timer_ = std::make_unique<asio::steady_timer>(strand_, std::chrono::seconds(1));
    // The wait keeps this alive, also when the public object is gone.
    close_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled timer reports an error, so this path finishes the close only when the second
      // has run out. Otherwise on_remote_closed or a later begin_close does it sooner.
      if (!ec) self->finish_close();
    });
    return;
  }
  finish_close();
}

void PeerConnection::Impl::finish_close() {
  // Two flags are needed because the teardown below runs later: close_finishing_ stops a second
  // pass from being posted in the meantime, and close_finished_ tells begin_close that the waiters
  // have been served.
  if (close_finished_ || close_finishing_) return;
  close_finishing_ = true;
  if (close_timer_) close_timer_->cancel();
  if (sctp_) sctp_->close();  // the ABORT it may make is posted ahead of what follows
  run([](Impl& self) {
    if (self.dtls_) self.dtls_->close();
    if (self.ice_) self.ice_->stop();
    self.close_finished_ = true;
    // The state changes before the waiters are flushed, so the handler is notified of closed ahead
    // of the callbacks given to close().
    self.set_state(PeerConnectionState::closed);
    self.flush_close_waiters();
    // The last event: the poster's target need not wait for this any more.
    if (self.config_.post_hold) self.events_->push([hold = std::move(self.config_.post_hold)] {});
    self.open_use_.reset();
  });
}

void PeerConnection::Impl::flush_close_waiters() {
  // The list is taken out whole, so each waiter is pushed once even if this is called again later.
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& w : waiters) events_->push(std::move(w));
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                              std::shared_ptr<PeerHandler> handler) {
  auto impl = std::make_shared<Impl>(std::move(config), std::move(handler));
  TVX_CHECK(impl->init());
  // A connection without media gets a chain too, with no interceptors in it, so chain_ exists in
  // both cases.
  impl->set_media({}, {});
  return std::make_shared<PeerConnection>(std::move(impl));
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                              std::shared_ptr<PeerHandler> handler,
                                                              MediaSettings media, InterceptorRegistry interceptors) {
  // Built ahead of the connection, so that a failure here comes before ICE and the server lookup
  // have started.
  TVX_TRY(auto built, interceptors.build());
  auto impl = std::make_shared<Impl>(std::move(config), std::move(handler));
  TVX_CHECK(impl->init());
  impl->set_media(std::move(media), std::move(built));
  return std::make_shared<PeerConnection>(std::move(impl));
}

// The public calls that report a result share one shape: the arguments move into a task given to
// run(), the step works on Impl there, and complete() hands its result to done. The lambdas are
// mutable because they move their captures onward.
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

// Dropping the public object closes the connection as well. Impl is held by shared pointer and can
// outlive this object while the close runs.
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

// With wait_for_delivery set, done may come about a second later, while SCTP delivers what was
// sent. Without it the teardown starts as soon as the task runs.
void PeerConnection::close(std::function<void()> done, bool wait_for_delivery) {
  impl_->run([done = std::move(done), wait_for_delivery](Impl& self) mutable {
    self.begin_close(std::move(done), wait_for_delivery);
  });
}

PeerConnectionState PeerConnection::state() const {
  // Callable from any thread: the lock guards the copy kept for readers, which changes only when
  // the strand reaches set_state().
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->state_snapshot_;
}

std::optional<Description> PeerConnection::local_description() const {
  // The description is copied out under the lock, so later changes on the strand do not reach the
  // caller's copy.
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->local_;
}

std::optional<Description> PeerConnection::remote_description() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  return impl_->remote_;
}

// init() makes the certificate before create() hands out the object, so a caller finds it in
// place.
std::string PeerConnection::local_fingerprint() const { return impl_->certificate_->fingerprint(); }

// init() calls this too; an earlier call lets the preparation begin before the first connection is
// made.
void prepare_stack() { SrtpSession::prepare(); }

void wait_for_stack() { SrtpSession::wait_prepared(); }

PeerConnection::ReadAheadUse PeerConnection::read_ahead_use() const {
  const auto& r = impl_->read_ahead_;
  // Without a read-ahead the answer is a default-made ReadAheadUse.
  return r ? ReadAheadUse{r->unread(), r->most()} : ReadAheadUse{};
}

std::optional<PeerConnection::SrtpKeys> PeerConnection::srtp_keys() const {
  std::lock_guard lock(impl_->snapshot_mutex_);
  // Copied under the lock like the descriptions; the result is empty as long as no keys are
  // stored.
  return impl_->srtp_keys_;
}

}  // namespace tolvexan::rtc
