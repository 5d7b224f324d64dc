// Media tracks: the local sample track that sends H.264 access units, its
// sender, and the remote track that hands received RTP packets to the
// application. Every method may be called from any thread; completions run
// through the connection's poster.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/rtcp.hpp"

namespace tolvexan::rtc {

template <typename T>
using TrackCompletion = std::function<void(Result<T>)>;

struct TrackInit {
  std::string stream_id;  // msid stream
  std::string track_id;   // msid track
  std::string label;
  std::string kind = "video";
  std::uint32_t ssrc = 0;  // 0: drawn at random
  // The codec without its payload type: the negotiation gives that.
  CodecParameters codec;
};

// A track fed with whole samples (Annex-B access units).
class LocalVideoTrack {
 public:
  class Impl;
  static std::shared_ptr<LocalVideoTrack> create(TrackInit init);
  explicit LocalVideoTrack(std::shared_ptr<Impl> impl);
  ~LocalVideoTrack();

  const TrackInit& init() const;
  std::uint32_t ssrc() const;
  // The SSRCs it is sent with: empty until the track is bound to a
  // negotiated connection.
  std::vector<std::uint32_t> ssrcs() const;
  // Splits one access unit into RTP packets (single NAL units and FU-A, at
  // most 1188 bytes of payload) and sends them through the chain; the RTP
  // timestamp then moves on by `duration` at the codec's clock rate. A
  // track that is not bound yet drops the sample and succeeds; a closed one
  // fails.
  Result<void> write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                            std::uint32_t ssrc, std::uint8_t payload_type);
  // The next batch of RTCP packets the remote sent about this track (one
  // incoming datagram after the chain); an error once the connection has
  // closed. One read at a time; batches not read yet are kept (the oldest
  // are dropped past 64).
  void read_rtcp(TrackCompletion<std::vector<rtcp::Packet>> done);

  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct SendParameters {
  // Empty until the negotiation has chosen the codec.
  std::vector<CodecParameters> codecs;  // with the negotiated payload type
  std::vector<Extmap> extensions;
  std::vector<std::uint32_t> ssrcs;
};

class RtpSender {
 public:
  class Impl;
  explicit RtpSender(std::shared_ptr<Impl> impl);
  ~RtpSender();
  Result<SendParameters> parameters() const;
  std::shared_ptr<LocalVideoTrack> track() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct RemoteTrackEvent {
  enum class Kind { rtp, ended };
  Kind kind = Kind::ended;
  std::vector<std::uint8_t> packet;  // one RTP packet, in the clear, after the chain
  MediaInstant arrival{};
};

// A track the other side sends; its RTP arrives after the chain.
class RemoteTrack {
 public:
  class Impl;
  explicit RemoteTrack(std::shared_ptr<Impl> impl);
  ~RemoteTrack();
  std::string kind() const;
  std::string mid() const;
  std::uint32_t ssrc() const;  // 0 until the first packet
  CodecParameters codec() const;
  // The next event; `ended` once the connection has closed, and from then
  // on. One read at a time; packets not read yet are kept (the oldest are
  // dropped past 1024).
  void next_event(TrackCompletion<RemoteTrackEvent> done);
  // Sends one RTCP compound datagram (a PLI, for instance) through the chain.
  void write_rtcp(std::vector<std::uint8_t> datagram, TrackCompletion<void> done);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvexan::rtc
