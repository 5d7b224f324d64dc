// What a peer connection is built with: ICE servers, the transport policy,
// the local addresses to gather on and where events are delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexan::rtc {

// One STUN or TURN server: "stun:HOST[:PORT]" or "turn:HOST[:PORT][?transport=udp]".
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class TransportPolicy { all, relay };

// Runs a piece of work somewhere other than the stack's own threads, such as
// the caller's asio executor. Events and completions of a peer connection go
// through it.
using Poster = std::function<void(std::function<void()>)>;

// A test aid: what the connection does to the SRTP and SRTCP datagrams it
// sends (never to ICE, DTLS or SCTP), and a delay of its own for the SCTP
// packets it sends (data channels). Off by default.
struct LinkImpairment {
  double loss = 0;                  // 0..1, drawn per datagram
  std::uint64_t rate_bps = 0;       // 0: unlimited; else a bottleneck queue
  std::size_t queue_bytes = 64000;  // of the bottleneck; datagrams past it are dropped
  std::chrono::milliseconds delay{0};
  std::uint64_t seed = 1;
  // Each SCTP packet goes into DTLS only this long after SCTP made it, in
  // order: nothing sent on a data channel can be acknowledged sooner.
  std::chrono::milliseconds data_delay{0};
  // Whether the media datagrams are impaired.
  bool active() const { return loss > 0 || rate_bps > 0 || delay.count() > 0; }
};

// How long the other side may be silent. Past `disconnected_after` without
// anything from it the connection is disconnected (and connected again with
// the next thing that comes); past `consent_expires_after` its consent has
// expired (RFC 7675) and the connection fails. These are the browsers'
// figures; only tests shorten them.
struct SilenceLimits {
  std::chrono::milliseconds disconnected_after{5000};
  std::chrono::milliseconds consent_expires_after{30000};
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  TransportPolicy transport_policy = TransportPolicy::all;
  // The addresses ICE gathers host candidates on. Empty: the ones listed in
  // TOLVEXAN_ICE_ADDRESSES (comma separated), else every interface.
  std::vector<std::string> local_addresses;
  // Where events and completions run; empty: the stack's event thread.
  Poster post;
  // Kept until the connection's close has finished and what it delivered
  // last has run through `post` (or has been dropped there), then let go
  // there: whatever runs the poster's work can wait for that before it
  // stops.
  std::shared_ptr<const void> post_hold;
  // The largest message this side accepts (a=max-message-size).
  std::size_t max_message_size = 262144;
  // Bytes of received data-channel messages (and a little per message) that
  // the application may hold at once: past it the connection takes nothing
  // more from SCTP, the other side's window closes and its sends wait,
  // until messages are let go (see Message::hold).
  std::size_t max_read_ahead = 1024 * 1024;
  LinkImpairment impairment;
  SilenceLimits silence;
};

// The addresses named in TOLVEXAN_ICE_ADDRESSES; empty when it is unset.
std::vector<std::string> ice_addresses_from_env();

}  // namespace tolvexan::rtc
