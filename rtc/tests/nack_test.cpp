/*
 * Tests how lost RTP packets are recovered by two interceptors: a generator on the receiving side
 * that finds gaps in the sequence numbers and asks for them in RTCP NACKs, and a responder on the
 * sending side that answers from a history of what it sent. Each test binds a stream to a
 * harness's chain, then passes packets down with write or up with read, and looks at what gathers
 * in the network and application lists. Time is data here: packets carry their instants and
 * timeout is called with one, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "chain_support.hpp"
#include "rtc_impl/interceptors/nack_generator.hpp"
#include "rtc_impl/interceptors/nack_responder.hpp"

namespace tolvexan::rtc {
namespace {

using namespace testing;
using interceptors::NackGenerator;
using interceptors::NackResponder;

constexpr std::uint32_t kSsrc = 0x1234;
// Also compared whole with what configure_nack registers for video, so the order of the entries
// matters.
const std::vector<RtcpFeedback> kNack = {{"nack", ""}, {"nack", "pli"}};

// Flattens the NACKs into one list, keeping order and repeats, so that comparing the result also
// checks both. A packet of another type fails the test but is skipped, which keeps the null
// pointer from being read.
std::vector<std::uint16_t> nacked(const std::vector<rtcp::Packet>& packets, std::uint32_t media_ssrc = kSsrc) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) {
    const auto* n = std::get_if<rtcp::GenericNack>(&p);
    EXPECT_NE(n, nullptr);
    if (!n) continue;
    EXPECT_EQ(n->media_ssrc, media_ssrc);
    auto s = n->lost_sequences();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Records what passes it on the way to the network.
struct WriteTap : Interceptor {
  std::vector<ChainMessage> seen;
  void handle_write(ChainMessage m) override {
    // The copy has to be taken before the move on the next line empties the message.
    seen.push_back(m);
    write_next(std::move(m));
  }
};

TEST(Nack, RoundTripRecoversAGapAcrossTheWrap) {
  Harness sender({std::make_shared<NackResponder>()});
  Harness receiver({std::make_shared<NackGenerator>()});
  sender.chain.bind_local_stream(video_stream(kSsrc, kNack));
  receiver.chain.bind_remote_stream(video_stream(kSsrc, kNack));

  // 65533 .. 4 sent; 65535 and 0 and 2 lost on the way.
  auto t = t0();
  std::vector<std::uint16_t> lost = {65535, 0, 2};
  // The sequence number wraps from 65535 to 0 by unsigned overflow, so the loop counts with i
  // instead of comparing s.
  for (std::uint16_t s = 65533, i = 0; i < 8; ++s, ++i) {
    sender.chain.write(rtp_packet(kSsrc, s, t + i * 1ms));
  }
  ASSERT_EQ(sender.network.size(), 8u);
  for (auto& m : sender.network) {
    if (std::find(lost.begin(), lost.end(), sequence_of(m)) != lost.end()) continue;
    receiver.chain.read(m);
  }
  // The originals are kept to compare with later. The clear puts the moved-from list in a known
  // empty state, so what it holds afterwards is resends alone.
  auto originals = std::move(sender.network);
  sender.network.clear();
  EXPECT_EQ(receiver.application.size(), 5u);

  // Nothing is asked for before the generator's first tick.
  ASSERT_TRUE(receiver.chain.next_timeout());
  auto tick = *receiver.chain.next_timeout();
  EXPECT_GT(tick, t + 7ms);
  receiver.chain.timeout(tick - 1ms);
  EXPECT_TRUE(receiver.network.empty());

  receiver.chain.timeout(tick);
  auto nack_packets = receiver.take_rtcp();
  // The expected order is 65535, 0, 2: the order of sending across the wrap, not numeric order.
  EXPECT_EQ(nacked(nack_packets), lost);

  // The NACK reaches the sender, which resends exactly those packets.
  sender.chain.read(rtcp_datagram(nack_packets, tick + 1ms));
  ASSERT_EQ(sender.network.size(), 3u);
  // Pairing by index also checks that resends leave in the order they were asked for. Each carries
  // the instant of the NACK, not that of the first sending.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& resend = sender.network[i];
    EXPECT_TRUE(resend.retransmission);
    EXPECT_EQ(resend.instant, tick + 1ms);
    auto original = std::find_if(originals.begin(), originals.end(),
                                 [&](const ChainMessage& m) { return sequence_of(m) == lost[i]; });
    ASSERT_NE(original, originals.end());
    EXPECT_EQ(resend.bytes, original->bytes);
  }
  // The NACK itself goes on up to the application.
  ASSERT_EQ(sender.application.size(), 1u);
  EXPECT_EQ(sender.application[0].kind, MessageKind::rtcp);

  // Once the resends arrive nothing more is asked for.
  for (auto& m : sender.network) receiver.chain.read(m);
  EXPECT_FALSE(receiver.chain.next_timeout());
  receiver.chain.timeout(tick + 1s);
  EXPECT_TRUE(receiver.network.empty());
}

TEST(Nack, ResendPassesThePositionsNearerTheNetworkTagged) {
  InterceptorRegistry registry;
  MediaSettings media;
  configure_nack(registry, media);
  EXPECT_EQ(media.video_feedback(), kNack);
  auto tap = std::make_shared<WriteTap>();
  // The factory hands back the tap made above, so the test can still read what the built chain
  // passed through it.
  registry.add(position::pacer, [tap]() -> Result<std::shared_ptr<Interceptor>> { return tap; });
  auto above = std::make_shared<WriteTap>();
  registry.add(5000, [above]() -> Result<std::shared_ptr<Interceptor>> { return above; });
  auto built = registry.build();
  ASSERT_TRUE(built.ok());
  Harness h(std::move(*built));
  h.chain.bind_local_stream(video_stream(kSsrc, kNack));

  h.chain.write(rtp_packet(kSsrc, 7, t0()));
  ASSERT_EQ(tap->seen.size(), 1u);
  EXPECT_FALSE(tap->seen[0].retransmission);

  rtcp::Packet nack = rtcp::GenericNack::from_sequences(99, kSsrc, std::vector<std::uint16_t>{7});
  h.chain.read(rtcp_datagram({nack}, t0() + 20ms));
  ASSERT_EQ(tap->seen.size(), 2u);
  EXPECT_TRUE(tap->seen[1].retransmission);
  // The resend is the same packet byte for byte, with its old sequence number; only the message's
  // flag tells the two apart.
  EXPECT_EQ(tap->seen[1].bytes, tap->seen[0].bytes);
  // Positions above the responder do not see the resend.
  EXPECT_EQ(above->seen.size(), 1u);
  ASSERT_EQ(h.network.size(), 2u);
  EXPECT_TRUE(h.network[1].retransmission);
}

TEST(Nack, ResponderSendsOnlyWhatItHoldsAndEachPacketOnce) {
  auto responder = std::make_shared<NackResponder>(interceptors::NackResponderOptions{16});
  Harness h({responder});
  h.chain.bind_local_stream(video_stream(kSsrc, kNack));
  h.chain.bind_local_stream(video_stream(0x999));  // no "nack": no history
  // With a history of 16, writing 0 to 39 leaves 24 to 39 held, so 23 is just gone and 24 is the
  // oldest that can still be resent.
  for (std::uint16_t s = 0; s < 40; ++s) h.chain.write(rtp_packet(kSsrc, s, t0()));
  h.chain.write(rtp_packet(0x999, 5, t0()));
  h.network.clear();

  struct Case {
    const char* name;
    std::uint32_t media_ssrc;
    std::vector<std::uint16_t> asked;
    std::vector<std::uint16_t> resent;
  };
  std::vector<Case> cases = {
      {"within the history", kSsrc, {30, 39}, {30, 39}},
      {"fallen out of the history", kSsrc, {23, 24}, {24}},
      {"never sent", kSsrc, {40, 41, 60000}, {}},
      {"named twice", kSsrc, {35, 35, 35}, {35}},
      {"stream without nack", 0x999, {5}, {}},
      {"unknown stream", 0x4242, {30}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<rtcp::Packet> packets;
    // Each number gets a NACK packet of its own with an empty bitmask, so "named twice" repeats 35
    // across three packets of one datagram, not inside one packet.
    for (auto s : c.asked) packets.push_back(rtcp::GenericNack{1, c.media_ssrc, {{s, 0}}});
    h.chain.read(rtcp_datagram(packets, t0() + 1s));
    std::vector<std::uint16_t> got;
    for (auto& m : h.network) got.push_back(sequence_of(m));
    EXPECT_EQ(got, c.resent);
    // Leaves the next case with its own resends only.
    h.network.clear();
  }
}

TEST(Nack, GeneratorWaitsForReorderingAndGivesUp) {
  interceptors::NackGeneratorOptions o;
  o.interval = 50ms;
  o.reorder_wait = 5ms;
  o.retry_after = 100ms;
  o.max_requests = 3;
  auto generator = std::make_shared<NackGenerator>(o);
  Harness h({generator});
  h.chain.bind_remote_stream(video_stream(kSsrc, kNack));
  h.chain.bind_remote_stream(video_stream(0x777));  // no "nack": not tracked

  auto t = t0();
  h.chain.read(rtp_packet(kSsrc, 10, t));
  h.chain.read(rtp_packet(kSsrc, 12, t));             // 11 missing
  h.chain.read(rtp_packet(0x777, 1, t));
  h.chain.read(rtp_packet(0x777, 5, t));
  h.chain.read(rtp_packet(kSsrc, 14, t + 48ms));      // 13 missing, too young at the tick
  h.chain.read(rtp_packet(kSsrc, 11, t + 49ms));      // 11 came after all
  // At this tick 13 has been known missing for 2 ms, less than the 5 ms reorder wait, and 11 is no
  // longer missing.
  h.chain.timeout(t + 50ms);
  EXPECT_TRUE(h.take_rtcp().empty());

  // 13 is asked for at the next ticks, spaced by retry_after, three times.
  std::vector<int> asked_at;
  // Ticks come every 50 ms but requests for 13 must be 100 ms apart, so 150 and 250 stay silent.
  // Running on to 1000 shows that no fourth request follows.
  for (int ms = 100; ms <= 1000; ms += 50) {
    h.chain.timeout(t + std::chrono::milliseconds(ms));
    auto got = h.take_rtcp();
    if (got.empty()) continue;
    // The helper checks the SSRC too, so a request for the gap on 0x777 would fail here.
    EXPECT_EQ(nacked(got), std::vector<std::uint16_t>{13});
    asked_at.push_back(ms);
  }
  EXPECT_EQ(asked_at, (std::vector<int>{100, 200, 300}));
  EXPECT_FALSE(h.chain.next_timeout());
}

TEST(Nack, GeneratorStartsAfreshAfterAHugeJump) {
  Harness h({std::make_shared<NackGenerator>()});
  h.chain.bind_remote_stream(video_stream(kSsrc, kNack));
  h.chain.read(rtp_packet(kSsrc, 100, t0()));
  // Leaves 4899 numbers missing, yet no timer is set: 5000 becomes the new starting point, and the
  // later gap yields 5001 alone.
  h.chain.read(rtp_packet(kSsrc, 5000, t0()));
  EXPECT_FALSE(h.chain.next_timeout());
  h.chain.read(rtp_packet(kSsrc, 5002, t0() + 1ms));
  ASSERT_TRUE(h.chain.next_timeout());
  h.chain.timeout(*h.chain.next_timeout());
  EXPECT_EQ(nacked(h.take_rtcp()), std::vector<std::uint16_t>{5001});
}

}  // namespace
}  // namespace tolvexan::rtc
