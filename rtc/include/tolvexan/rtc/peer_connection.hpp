// The peer connection: ICE (libnice), DTLS 1.2 with a fresh ECDSA P-256
// certificate, SCTP data channels, offer and answer, trickle candidates.
// Every method may be called from any thread; results and events run through
// the configuration's poster, never on a library thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/rtc/candidate.hpp"
#include "tolvexan/rtc/configuration.hpp"
#include "tolvexan/rtc/data_channel.hpp"
#include "tolvexan/rtc/description.hpp"
#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/track.hpp"

namespace tolvexan::rtc {

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
std::string_view to_string(PeerConnectionState state);

enum class GatheringState { new_, gathering, complete };
std::string_view to_string(GatheringState state);

class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  virtual void on_local_candidate(IceCandidate candidate) { (void)candidate; }
  virtual void on_gathering_state(GatheringState state) { (void)state; }
  virtual void on_connection_state(PeerConnectionState state) { (void)state; }
  // A channel that the other side opened; it is open already.
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) { (void)channel; }
  // A track the other side sends, once its first packet has arrived.
  virtual void on_track(std::shared_ptr<RemoteTrack> track) { (void)track; }
  // Why the connection failed (bad input from the peer, DTLS, ICE); the
  // state "failed" follows.
  virtual void on_failure(const Error& error) { (void)error; }
};

// The video section this side takes part with (its media are added by the
// media layer): direction, codecs, header extensions, extra attributes.
struct VideoSetup {
  Direction direction = Direction::recvonly;
  std::vector<Codec> codecs;
  std::vector<Extmap> extmaps;
  std::vector<std::string> attributes;  // msid, ssrc ... without "a="
};

template <typename T>
using Completion = std::function<void(Result<T>)>;

// Starts, on a thread of its own, what the stack's first connection would
// otherwise wait for (libsrtp's self-tests take longer than a whole
// connection on loopback). A program that is going to connect calls it
// early; PeerConnection::create does too. Only the first call does anything.
void prepare_stack();
// Returns once what prepare_stack started has finished (at once when it was
// never called). That start reads the environment: whatever changes the
// environment (setenv) while the stack may be starting waits for it first.
void wait_for_stack();

class PeerConnection {
 public:
  class Impl;
  static Result<std::shared_ptr<PeerConnection>> create(Configuration config,
                                                        std::shared_ptr<PeerHandler> handler);
  // With media: the codecs, feedback and extensions it may negotiate, and
  // the interceptors every RTP and RTCP packet passes.
  static Result<std::shared_ptr<PeerConnection>> create(Configuration config,
                                                        std::shared_ptr<PeerHandler> handler,
                                                        MediaSettings media, InterceptorRegistry interceptors);
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  // Closes the connection if that has not been done.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Takes part in a video section (before the offer or the answer is made).
  void set_video(VideoSetup video);
  // Sends `track` in the video section (before the answer is made). The
  // sender's parameters list the codec once the negotiation is done and
  // the transport is keyed; samples written before then are dropped.
  void add_track(std::shared_ptr<LocalVideoTrack> track, Completion<std::shared_ptr<RtpSender>> done);
  // An offerer's section of `kind` ("video") that only receives, with the
  // media settings' codecs.
  void add_transceiver(std::string kind, Direction direction, Completion<void> done);

  void create_offer(Completion<Description> done);
  void create_answer(Completion<Description> done);
  void set_local_description(Description description, Completion<void> done);
  void set_remote_description(Description description, Completion<void> done);
  // No candidate: the other side's end-of-candidates marker.
  void add_ice_candidate(std::optional<IceCandidate> candidate, Completion<void> done);
  void create_data_channel(std::string label, DataChannelInit init,
                           Completion<std::shared_ptr<DataChannel>> done);
  // Closes channels, SCTP, DTLS and ICE; `done` runs through the poster
  // once everything is shut. What was sent is first given up to a second to
  // reach the other side, unless `wait_for_delivery` is false (the other
  // side has ended: nothing it would get counts, and a side that is gone
  // never confirms it). Calling it again only waits for the first, or ends
  // its wait for delivery.
  void close(std::function<void()> done = {}, bool wait_for_delivery = true);

  PeerConnectionState state() const;
  std::optional<Description> local_description() const;
  std::optional<Description> remote_description() const;
  // "sha-256 AB:CD:..." of this side's certificate.
  std::string local_fingerprint() const;
  // SRTP keying material exported from DTLS once connected (client key,
  // server key, client salt, server salt) and the profile name.
  struct SrtpKeys {
    std::string profile;
    std::vector<std::uint8_t> material;
    bool is_client = false;
  };
  std::optional<SrtpKeys> srtp_keys() const;
  // What the application holds of the data-channel messages received (bytes
  // and a little per message; see Configuration::max_read_ahead): now, and
  // the most at any one time.
  struct ReadAheadUse {
    std::size_t held = 0;
    std::size_t most = 0;
  };
  ReadAheadUse read_ahead_use() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvexan::rtc
