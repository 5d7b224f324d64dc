// The insides of the media tracks, shared between the tracks and the peer
// connection that carries them. A track is used from any thread; its
// connection drives it from its strand. Completions run through the
// connection's event queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_impl/event_queue.hpp"
#include "tolvexan/rtc/track.hpp"

namespace tolvexan::rtc {

// What a track asks of the connection that carries it; callable from any
// thread (the connection moves the work to its strand).
class MediaOwner {
 public:
  virtual ~MediaOwner() = default;
  // RTP packets of the local track, in the clear, in sending order.
  virtual void media_send_rtp(std::vector<std::vector<std::uint8_t>> packets) = 0;
  // One RTCP datagram written by the application (a remote track's PLI).
  virtual void media_send_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done) = 0;
};

// Random numbers for SSRCs, first sequence numbers and timestamps.
std::uint32_t random_u32();

// The RTP timestamp step of `duration` at `clock_rate`, truncated.
std::uint32_t rtp_ticks(std::chrono::nanoseconds duration, std::uint32_t clock_rate);

class LocalVideoTrack::Impl {
 public:
  static constexpr std::size_t kMaxBatches = 64;

  explicit Impl(TrackInit init);

  const TrackInit& init() const { return init_; }
  std::uint32_t ssrc() const { return init_.ssrc; }
  std::vector<std::uint32_t> ssrcs() const;

  Result<void> write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                            std::uint32_t ssrc, std::uint8_t payload_type);
  void read_rtcp(TrackCompletion<std::vector<rtcp::Packet>> done);

  // ---- the connection's side ----
  // False when the track already belongs to a connection.
  bool attach(std::weak_ptr<MediaOwner> owner, std::shared_ptr<EventQueue> events);
  // The negotiation is done: samples go out with this payload type.
  void bind(std::uint8_t payload_type, std::uint32_t clock_rate);
  void deliver_rtcp(std::vector<rtcp::Packet> batch);
  // The connection has closed: reads fail, writes fail.
  void close();

 private:
  void complete(TrackCompletion<std::vector<rtcp::Packet>> done, Result<std::vector<rtcp::Packet>> result);

  TrackInit init_;
  mutable std::mutex mutex_;
  std::weak_ptr<MediaOwner> owner_;
  std::shared_ptr<EventQueue> events_;
  bool attached_ = false;
  bool bound_ = false;
  bool closed_ = false;
  std::uint8_t payload_type_ = 0;
  std::uint32_t clock_rate_ = 90000;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::deque<std::vector<rtcp::Packet>> batches_;
  TrackCompletion<std::vector<rtcp::Packet>> reader_;
};

class RtpSender::Impl {
 public:
  explicit Impl(std::shared_ptr<LocalVideoTrack> track) : track_(std::move(track)) {}
  std::shared_ptr<LocalVideoTrack> track() const { return track_; }
  SendParameters parameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
  }
  void set_parameters(SendParameters p) {
    std::lock_guard lock(mutex_);
    parameters_ = std::move(p);
  }

 private:
  std::shared_ptr<LocalVideoTrack> track_;
  mutable std::mutex mutex_;
  SendParameters parameters_;
};

class RemoteTrack::Impl {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  Impl(std::string mid, std::uint32_t ssrc, CodecParameters codec, std::weak_ptr<MediaOwner> owner,
       std::shared_ptr<EventQueue> events)
      : mid_(std::move(mid)), ssrc_(ssrc), codec_(std::move(codec)), owner_(std::move(owner)), events_(std::move(events)) {}

  const std::string& mid() const { return mid_; }
  std::uint32_t ssrc() const { return ssrc_; }
  const CodecParameters& codec() const { return codec_; }

  void next_event(TrackCompletion<RemoteTrackEvent> done);
  void write_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done);

  // ---- the connection's side ----
  void push(std::vector<std::uint8_t> packet, MediaInstant arrival);
  void end();

 private:
  void complete(TrackCompletion<RemoteTrackEvent> done, Result<RemoteTrackEvent> event);

  const std::string mid_;
  const std::uint32_t ssrc_;
  const CodecParameters codec_;
  std::weak_ptr<MediaOwner> owner_;
  std::shared_ptr<EventQueue> events_;
  std::mutex mutex_;
  std::deque<RemoteTrackEvent> queue_;
  bool ended_ = false;
  TrackCompletion<RemoteTrackEvent> reader_;
};

}  // namespace tolvexan::rtc
