// The interceptor chain. Every RTP packet and RTCP datagram a peer
// connection sends or receives passes the chain's interceptors, ordered by
// their position: the lowest sits nearest the network (it sees incoming
// RTCP first and outgoing packets last), the highest nearest the tracks.
// A packet that an interceptor holds back or makes itself (a pacer's
// release, a NACK resend, a report) is handed on from that position, so it
// still passes every position nearer the network.
//
// A chain is driven from one thread (the peer connection's strand), so
// interceptors need no locks of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/rtc/description.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/rtcp.hpp"

namespace tolvexan::rtc {

using MediaClock = std::chrono::steady_clock;
using MediaInstant = MediaClock::time_point;

enum class MessageKind { rtp, rtcp };

// One message in the chain, its attributes, and the instant at which it
// entered the chain (a pacer sets it to the instant it lets it go).
struct ChainMessage {
  MessageKind kind = MessageKind::rtp;
  // One RTP packet or one RTCP compound datagram, in the clear.
  std::vector<std::uint8_t> bytes;
  MediaInstant instant{};
  // A NACK responder's resend of a packet sent before.
  bool retransmission = false;
  // Link estimates (bits per second) that the congestion controller attached
  // to an incoming RTCP datagram; the last one is the newest.
  std::vector<double> link_estimates;
  // An incoming RTCP datagram that asks for a keyframe (PLI or FIR).
  bool keyframe_request = false;
  // Incoming RTCP only: the datagram's packets, parsed once where it entered.
  std::vector<rtcp::Packet> rtcp;
};

// A stream bound to the chain once negotiation has fixed it.
struct StreamInfo {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 0;
  std::string mime_type;
  std::vector<Extmap> extensions;      // negotiated URIs and ids
  std::vector<RtcpFeedback> feedback;  // negotiated for the codec
  std::optional<std::uint16_t> extension_id(std::string_view uri) const;
  bool has_feedback(std::string_view type, std::string_view parameter = {}) const;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // A message on its way to the network; pass it on with write_next, now or later.
  virtual void handle_write(ChainMessage message) { write_next(std::move(message)); }
  // A message from the network; pass it on with read_next.
  virtual void handle_read(ChainMessage message) { read_next(std::move(message)); }
  // The chain calls every interceptor's handle_timeout whenever the earliest
  // poll_timeout of any of them has come, and after binding streams.
  virtual void handle_timeout(MediaInstant now) { (void)now; }
  virtual std::optional<MediaInstant> poll_timeout() const { return std::nullopt; }
  virtual void bind_local_stream(const StreamInfo& info) { (void)info; }
  virtual void unbind_local_stream(const StreamInfo& info) { (void)info; }
  virtual void bind_remote_stream(const StreamInfo& info) { (void)info; }
  virtual void unbind_remote_stream(const StreamInfo& info) { (void)info; }
  // The connection is closing: drop what is held.
  virtual void close() {}

 protected:
  // To the positions below this one, then the network.
  void write_next(ChainMessage message);
  // To the positions above this one, then the tracks.
  void read_next(ChainMessage message);

 private:
  friend class InterceptorChain;
  std::function<void(ChainMessage)> write_next_;
  std::function<void(ChainMessage)> read_next_;
};

// The built chain of one peer connection. Tests drive interceptors through
// it with their own network and application ends.
class InterceptorChain {
 public:
  using Sink = std::function<void(ChainMessage)>;
  // `interceptors` lowest position first.
  InterceptorChain(std::vector<std::shared_ptr<Interceptor>> interceptors, Sink to_network, Sink to_application);
  ~InterceptorChain();
  InterceptorChain(const InterceptorChain&) = delete;
  InterceptorChain& operator=(const InterceptorChain&) = delete;

  // From the tracks: enters at the highest position.
  void write(ChainMessage message);
  // From the network: enters at the lowest position. An RTCP datagram gets
  // its `rtcp` packets parsed here; one that does not parse is dropped.
  void read(ChainMessage message);
  void timeout(MediaInstant now);
  // The earliest poll_timeout of the interceptors.
  std::optional<MediaInstant> next_timeout() const;
  void bind_local_stream(const StreamInfo& info);
  void unbind_local_stream(const StreamInfo& info);
  void bind_remote_stream(const StreamInfo& info);
  void unbind_remote_stream(const StreamInfo& info);
  void close();

 private:
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
  Sink to_network_;
  Sink to_application_;
};

// Builds one interceptor for one peer connection.
using InterceptorFactory = std::function<Result<std::shared_ptr<Interceptor>>()>;

// The stack's own positions.
namespace position {
inline constexpr int congestion_control = 1000;
inline constexpr int twcc_sender = 2000;
inline constexpr int pacer = 3000;
inline constexpr int nack_responder = 4000;
inline constexpr int nack_generator = 7000;
inline constexpr int receiver_report = 10000;
inline constexpr int sender_report = 11000;
inline constexpr int twcc_receiver = 12000;
}  // namespace position

class InterceptorRegistry {
 public:
  // Registering at a taken position replaces the interceptor there (logged).
  void add(int position, InterceptorFactory factory);
  std::vector<int> positions() const;
  // One interceptor per position, lowest first.
  Result<std::vector<std::shared_ptr<Interceptor>>> build() const;

 private:
  std::map<int, InterceptorFactory> factories_;
};

// ---- the standard set ------------------------------------------------------

// NACK generator (7000) and responder with a send history (4000); registers
// the video feedback "nack" and "nack pli".
void configure_nack(InterceptorRegistry& registry, MediaSettings& media);
// Receiver reports (10000) and sender reports (11000), about once a second.
void configure_rtcp_reports(InterceptorRegistry& registry);
// The receiving side of transport-wide congestion control: the feedback
// "transport-cc", the sequence-number extension and feedback generation
// about every 100 ms (12000).
Result<void> configure_twcc_receiver(InterceptorRegistry& registry, MediaSettings& media);
// What a receive-only peer uses: NACK, reports, transport-wide feedback.
Result<void> configure_default_interceptors(InterceptorRegistry& registry, MediaSettings& media);

// Stamps outgoing RTP packets of streams that negotiated the transport-wide
// sequence-number extension (usually at position::twcc_sender).
InterceptorFactory twcc_sender_factory();

// One RTP packet that a transport-wide feedback report covers.
struct PacketResult {
  MediaInstant departure;                            // when it left this side
  std::optional<std::chrono::nanoseconds> arrival;   // the remote's clock; none: lost
  std::uint64_t size = 0;                            // bytes on the wire, RTP header included
};

// The rate logic inside the congestion controller.
class RateController {
 public:
  virtual ~RateController() = default;
  virtual void on_feedback(MediaInstant now, const std::vector<PacketResult>& results) = 0;
  // Bits per second.
  virtual double estimate() const = 0;
};

// The congestion controller (usually at position::congestion_control): logs
// the send time and size of every outgoing packet with a transport-wide
// sequence number, turns incoming feedback into PacketResults for its
// RateController, and attaches the estimate to that incoming RTCP datagram
// (`link_estimates`) whenever it changed. The factory is called once per
// peer connection for its RateController.
InterceptorFactory congestion_controller_factory(std::function<std::shared_ptr<RateController>()> make_rate);

}  // namespace tolvexan::rtc
