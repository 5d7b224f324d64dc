/*
 * Turns H.264 access units into RTP packets for the connection and hands incoming RTCP and RTP to
 * the application's readers. A local track must be attached and then bound before write_sample
 * sends anything. Both kinds of track read the same way: a read takes a queued item or parks its
 * callback, and a delivery goes to the parked callback or into the queue. The track's mutex guards
 * queue and callback, and completions are made after it is released.
 */
#include "tolvexan/rtc/track.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "rtc_impl/media/track_impl.hpp"
#include "rtc_impl/rtp/h264_packetizer.hpp"

namespace tolvexan::rtc {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  // When RAND_bytes does not succeed, a clock-seeded linear generator shared by all threads
  // supplies the value, from its upper 32 bits because the low bits of such a generator repeat
  // sooner.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    static std::mutex mutex;
    static std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::lock_guard lock(mutex);
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<std::uint32_t>(state >> 32);
  }
  return v;
}

std::uint32_t rtp_ticks(std::chrono::nanoseconds duration, std::uint32_t clock_rate) {
  if (duration.count() <= 0) return 0;
  // The 128-bit product cannot overflow. For example, 33,333,333 ns at 90000 Hz is 2999.99997
  // ticks and gives 2999. The cast below keeps the low 32 bits, which matches the wrap of RTP
  // timestamps.
  auto ticks = static_cast<unsigned __int128>(duration.count()) * clock_rate / 1'000'000'000u;
  return static_cast<std::uint32_t>(ticks);
}

// ---- the local track -------------------------------------------------------

LocalVideoTrack::Impl::Impl(TrackInit init) : init_(std::move(init)) {
  while (init_.ssrc == 0) init_.ssrc = random_u32();
  // RTP wants sequence numbers and timestamps to start at random values; the cast keeps the low 16
  // bits.
  sequence_ = static_cast<std::uint16_t>(random_u32());
  timestamp_ = random_u32();
}

std::vector<std::uint32_t> LocalVideoTrack::Impl::ssrcs() const {
  std::lock_guard lock(mutex_);
  // The list is empty before bind() and again after close(), which clears bound_.
  if (!bound_) return {};
  return {init_.ssrc};
}

Result<void> LocalVideoTrack::Impl::write_sample(std::span<const std::uint8_t> access_unit,
                                                 std::chrono::nanoseconds duration, std::uint32_t ssrc,
                                                 std::uint8_t payload_type) {
  // An SSRC of 0 stands for the track's own. init_ does not change after construction, so this
  // check needs no lock.
  if (ssrc != 0 && ssrc != init_.ssrc)
    return Error(fmt::format("write_sample: SSRC {} is not this track's ({})", ssrc, init_.ssrc));
  std::lock_guard lock(mutex_);
  if (closed_) return Error("write_sample: the connection is closed");
  if (!bound_) return {};  // not negotiated yet: the sample is dropped
  // The track refers to its connection weakly and may outlive it; this pointer keeps the
  // connection there until the packets are handed over.
  auto owner = owner_.lock();
  if (!owner) return Error("write_sample: the connection is gone");
  H264Packetizer::Options options;
  options.payload_type = payload_type != 0 ? payload_type : payload_type_;
  options.ssrc = init_.ssrc;
  // Each call makes a new packetizer, so the track itself carries the numbering from one access
  // unit to the next: it goes in here and next_sequence() is read back below.
  options.first_sequence = sequence_;
  options.first_timestamp = timestamp_;
  H264Packetizer packetizer(options);
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(access_unit.size() / kMaxVideoPayload + 4);
  packetizer.packetize(access_unit, std::chrono::nanoseconds(0), packets);
  sequence_ = packetizer.next_sequence();
  // The duration moves the timestamp for the next sample, as this one is already packetized with
  // the old value. 20 ms at 90000 Hz adds 1800, and the sum wraps at 2^32.
  timestamp_ += rtp_ticks(duration, clock_rate_);
  // Handed on under the lock, so that samples written from several threads
  // reach the connection in the order of their sequence numbers.
  if (!packets.empty()) owner->media_send_rtp(std::move(packets));
  return {};
}

// Call this with mutex_ released: before attach() there is no event queue, so the callback runs
// right here, and it may well start the next read, which locks mutex_ again.
void LocalVideoTrack::Impl::complete(TrackCompletion<std::vector<rtcp::Packet>> done,
                                     Result<std::vector<rtcp::Packet>> result) {
  if (!done) return;
  if (events_) {
    events_->push([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  } else {
    done(std::move(result));
  }
}

void LocalVideoTrack::Impl::read_rtcp(TrackCompletion<std::vector<rtcp::Packet>> done) {
  std::unique_lock lock(mutex_);
  // Queued batches come before the closed check, so feedback that arrived before close() can still
  // be read afterwards.
  if (!batches_.empty()) {
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    lock.unlock();
    return complete(std::move(done), std::move(batch));
  }
  if (closed_) {
    lock.unlock();
    return complete(std::move(done), Error("read_rtcp: the connection is closed"));
  }
  if (reader_) {
    lock.unlock();
    return complete(std::move(done), Error("read_rtcp: another read is waiting"));
  }
  // A read parks only when no batch is queued, and deliver_rtcp queues only when no read is
  // parked, so the two never exist together.
  reader_ = std::move(done);
}

bool LocalVideoTrack::Impl::attach(std::weak_ptr<MediaOwner> owner, std::shared_ptr<EventQueue> events) {
  std::lock_guard lock(mutex_);
  // attached_ is not reset, not even by close(), so a track serves one connection in its lifetime.
  if (attached_) return false;
  attached_ = true;
  owner_ = std::move(owner);
  events_ = std::move(events);
  return true;
}

void LocalVideoTrack::Impl::bind(std::uint8_t payload_type, std::uint32_t clock_rate) {
  std::lock_guard lock(mutex_);
  // A negotiation that ends after close() must not set bound_ again.
  if (closed_) return;
  payload_type_ = payload_type;
  clock_rate_ = clock_rate != 0 ? clock_rate : kVideoClockRate;
  bound_ = true;
}

void LocalVideoTrack::Impl::deliver_rtcp(std::vector<rtcp::Packet> batch) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (reader_) {
    auto done = std::move(reader_);
    // Cleared by hand, since a moved-from callback need not test as empty and would otherwise be
    // taken for a waiting read.
    reader_ = nullptr;
    lock.unlock();
    return complete(std::move(done), std::move(batch));
  }
  // Without a reader the newest 64 batches are kept and the oldest is dropped.
  if (batches_.size() >= kMaxBatches) batches_.pop_front();
  batches_.push_back(std::move(batch));
}

void LocalVideoTrack::Impl::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  bound_ = false;
  auto done = std::move(reader_);
  reader_ = nullptr;
  lock.unlock();
  if (done) complete(std::move(done), Error("read_rtcp: the connection is closed"));
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(TrackInit init) {
  return std::make_shared<LocalVideoTrack>(std::make_shared<Impl>(std::move(init)));
}
LocalVideoTrack::LocalVideoTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalVideoTrack::~LocalVideoTrack() = default;
const TrackInit& LocalVideoTrack::init() const { return impl_->init(); }
std::uint32_t LocalVideoTrack::ssrc() const { return impl_->ssrc(); }
std::vector<std::uint32_t> LocalVideoTrack::ssrcs() const { return impl_->ssrcs(); }
Result<void> LocalVideoTrack::write_sample(std::span<const std::uint8_t> access_unit,
                                           std::chrono::nanoseconds duration, std::uint32_t ssrc,
                                           std::uint8_t payload_type) {
  return impl_->write_sample(access_unit, duration, ssrc, payload_type);
}
void LocalVideoTrack::read_rtcp(TrackCompletion<std::vector<rtcp::Packet>> done) { impl_->read_rtcp(std::move(done)); }

// ---- the sender --------------------------------------------------------------

RtpSender::RtpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RtpSender::~RtpSender() = default;
Result<SendParameters> RtpSender::parameters() const { return impl_->parameters(); }
std::shared_ptr<LocalVideoTrack> RtpSender::track() const { return impl_->track(); }

// ---- the remote track ----------------------------------------------------------

void RemoteTrack::Impl::complete(TrackCompletion<RemoteTrackEvent> done, Result<RemoteTrackEvent> event) {
  if (!done) return;
  // A remote track gets its event queue at construction, so unlike the local track it has no
  // direct path to the callback.
  events_->push([done = std::move(done), event = std::move(event)]() mutable { done(std::move(event)); });
}

void RemoteTrack::Impl::next_event(TrackCompletion<RemoteTrackEvent> done) {
  std::unique_lock lock(mutex_);
  // Packets queued before end() are still handed out before the end is reported.
  if (!queue_.empty()) {
    auto event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    return complete(std::move(done), std::move(event));
  }
  if (ended_) {
    lock.unlock();
    // A default-made event marks the end, and each later read gets one again.
    return complete(std::move(done), RemoteTrackEvent{});
  }
  if (reader_) {
    lock.unlock();
    return complete(std::move(done), Error("next_event: another read is waiting"));
  }
  reader_ = std::move(done);
}

void RemoteTrack::Impl::write_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) {
  auto owner = owner_.lock();
  if (!owner) {
    if (done) events_->push([done = std::move(done)] { done(Error("write_rtcp: the connection is gone")); });
    return;
  }
  // The owner takes over the datagram together with its completion, so nothing is reported from
  // here.
  owner->media_send_rtcp(std::move(datagram), std::move(done));
}

void RemoteTrack::Impl::push(std::vector<std::uint8_t> packet, MediaInstant arrival) {
  RemoteTrackEvent event;
  event.kind = RemoteTrackEvent::Kind::rtp;
  event.packet = std::move(packet);
  event.arrival = arrival;
  std::unique_lock lock(mutex_);
  if (ended_) return;
  if (reader_) {
    auto done = std::move(reader_);
    reader_ = nullptr;
    lock.unlock();
    return complete(std::move(done), std::move(event));
  }
  // A slow reader loses the oldest packets first: with 1024 waiting, each new one pushes out the
  // front, which bounds the memory.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back(std::move(event));
}

void RemoteTrack::Impl::end() {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  auto done = std::move(reader_);
  reader_ = nullptr;
  lock.unlock();
  if (done) complete(std::move(done), RemoteTrackEvent{});
}

RemoteTrack::RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteTrack::~RemoteTrack() = default;
std::string RemoteTrack::kind() const { return "video"; }
std::string RemoteTrack::mid() const { return impl_->mid(); }
std::uint32_t RemoteTrack::ssrc() const { return impl_->ssrc(); }
CodecParameters RemoteTrack::codec() const { return impl_->codec(); }
void RemoteTrack::next_event(TrackCompletion<RemoteTrackEvent> done) { impl_->next_event(std::move(done)); }
void RemoteTrack::write_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) {
  impl_->write_rtcp(std::move(datagram), std::move(done));
}

}  // namespace tolvexan::rtc
