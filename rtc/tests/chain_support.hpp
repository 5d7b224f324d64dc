// What the interceptor tests share: a chain with capturing ends, RTP packets
// made to order, and a fixed start instant.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::testing {

using namespace std::chrono_literals;

// Lies far above the clock's epoch, so a test can step back from it by seconds or minutes and
// still hold a positive instant.
inline MediaInstant t0() { return MediaInstant{} + std::chrono::hours(1000); }

// A chain of the given interceptors (lowest first) whose two ends record.
struct Harness {
  // Both callbacks capture this, so a Harness must stay where it was built: a copied or moved
  // chain would still write to the first object's vectors. The chain is also initialised before
  // those vectors, so an interceptor must not emit while the chain is being constructed.
  explicit Harness(std::vector<std::shared_ptr<Interceptor>> interceptors)
      : chain(std::move(interceptors), [this](ChainMessage m) { network.push_back(std::move(m)); },
              [this](ChainMessage m) { application.push_back(std::move(m)); }) {}
  InterceptorChain chain;
  std::vector<ChainMessage> network;
  std::vector<ChainMessage> application;

  // The RTCP sent so far, parsed, and forgotten.
  std::vector<rtcp::Packet> take_rtcp() {
    // Goes through network once and sets aside what is not RTCP, which then becomes the new
    // network. RTP stays there for later checks, and a second call returns just the RTCP sent
    // since the first.
    std::vector<rtcp::Packet> out;
    std::vector<ChainMessage> rest;
    for (auto& m : network) {
      if (m.kind != MessageKind::rtcp) {
        rest.push_back(std::move(m));
        continue;
      }
      // A datagram that does not parse fails the test but is still removed.
      auto parsed = rtcp::parse_compound(m.bytes);
      EXPECT_TRUE(parsed.ok());
      if (parsed) out.insert(out.end(), parsed->begin(), parsed->end());
    }
    network = std::move(rest);
    return out;
  }
};

// Payload type 102 is the one rtp_packet() stamps, so packets of the same SSRC fit this stream.
inline StreamInfo video_stream(std::uint32_t ssrc, std::vector<RtcpFeedback> feedback = {},
                               std::vector<Extmap> extensions = {}) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = 102;
  info.clock_rate = 90000;
  info.mime_type = "video/H264";
  info.feedback = std::move(feedback);
  info.extensions = std::move(extensions);
  return info;
}

// Every payload byte is the low byte of the sequence number, 0x05 for 0x0105, so neighbouring
// packets differ in content as well as in header.
inline ChainMessage rtp_packet(std::uint32_t ssrc, std::uint16_t sequence, MediaInstant instant,
                               std::uint32_t timestamp = 0, std::size_t payload_size = 100,
                               std::vector<RtpHeader::Extension> extensions = {}) {
  RtpHeader h;
  h.payload_type = 102;
  h.sequence = sequence;
  h.timestamp = timestamp;
  h.ssrc = ssrc;
  h.extensions = std::move(extensions);
  std::vector<std::uint8_t> payload(payload_size, static_cast<std::uint8_t>(sequence));
  ChainMessage m;
  m.kind = MessageKind::rtp;
  m.bytes = build_rtp(h, payload).value();
  m.instant = instant;
  return m;
}

// All packets share one compound datagram and so reach the chain as a single message.
inline ChainMessage rtcp_datagram(const std::vector<rtcp::Packet>& packets, MediaInstant instant) {
  ChainMessage m;
  m.kind = MessageKind::rtcp;
  m.bytes = rtcp::serialize_compound(packets).value();
  m.instant = instant;
  return m;
}

inline std::uint16_t sequence_of(const ChainMessage& m) { return RtpView::parse(m.bytes).value().sequence(); }

}  // namespace tolvexan::rtc::testing
