/*
 * Runs RTP and RTCP packets through pairs of SRTP sessions that share keying material but take
 * opposite roles. A session changes the buffer it is given in place, so the tests keep a plain
 * copy to compare with and a protected copy to replay or damage. The parameterized tests cover
 * each listed profile with made-up material, and the last test takes the keys from two connected
 * peers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "peer_pair.hpp"
#include "rtc_impl/transport/srtp_session.hpp"
#include "tolvexan/rtc/rtcp.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Material laid out as the DTLS exporter gives it: client key, server key,
// client salt, server salt.
Bytes material(std::size_t key, std::size_t salt) {
  // Both sides' keys and salts: 2 * (16 + 14) = 60 bytes for the SHA1 profiles and 2 * (16 + 12) =
  // 56 for GCM.
  Bytes m(2 * (key + salt));
  // As 37 is odd, the byte values repeat only after 256 steps. All bytes of the material therefore
  // differ, and so do the client and server halves.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return m;
}

Bytes rtp_packet(std::uint16_t seq) {
  Bytes payload(900);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + seq);
  auto p = build_rtp(RtpHeader{true, 102, seq, 90000u * seq, 0x1234, {}, {{3, {0, 1, 2}}}}, payload);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(p.ok());
  return *p;
}

Bytes rtcp_packet() {
  // RTCP wants a compound packet to begin with a report, so the receiver report stays in front.
  std::vector<rtcp::Packet> compound = {rtcp::ReceiverReport{0x99, {}}, rtcp::PictureLossIndication{0x99, 0x1234},
                                        rtcp::GenericNack{0x99, 0x1234, {{7, 3}}}};
  auto p = rtcp::serialize_compound(compound);
  EXPECT_TRUE(p.ok());
  return *p;
}

struct Profile {
  const char* name;
  std::size_t key, salt;
};

class SrtpSessionTest : public ::testing::TestWithParam<Profile> {};

TEST_P(SrtpSessionTest, ProtectsBothWaysAndRejectsTamperingAndReplays) {
  auto m = material(GetParam().key, GetParam().salt);
  auto client = SrtpSession::create(GetParam().name, m, true);
  auto server = SrtpSession::create(GetParam().name, m, false);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  struct Way {
    SrtpSession* from;
    SrtpSession* to;
  };
  // The same two sessions serve both directions, which shows that sending and receiving state in
  // one session do not disturb each other.
  for (Way way : {Way{client->get(), server->get()}, Way{server->get(), client->get()}}) {
    for (std::uint16_t seq = 100; seq < 103; ++seq) {
      Bytes plain = rtp_packet(seq);
      Bytes wire = plain;
      ASSERT_TRUE(way.from->protect_rtp(wire).ok());
      EXPECT_GT(wire.size(), plain.size());
      // Bytes 24 to 63 lie in the payload. The header is not compared, since SRTP authenticates it
      // but leaves it readable.
      EXPECT_NE(Bytes(wire.begin() + 24, wire.begin() + 64), Bytes(plain.begin() + 24, plain.begin() + 64));
      // Taken before unprotect_rtp, which turns the buffer back into the plain packet.
      Bytes replay = wire;
      ASSERT_TRUE(way.to->unprotect_rtp(wire).ok());
      EXPECT_EQ(wire, plain);
      EXPECT_FALSE(way.to->unprotect_rtp(replay).ok()) << "a replayed packet is refused";
    }
    // Resending a packet as it was is allowed on the sending side.
    Bytes again = rtp_packet(100);
    EXPECT_TRUE(way.from->protect_rtp(again).ok());

    Bytes plain = rtcp_packet();
    Bytes wire = plain;
    ASSERT_TRUE(way.from->protect_rtcp(wire).ok());
    Bytes tampered = wire;
    // The damaged copy goes in before the genuine one. If a failed check marked the packet as
    // seen, the genuine one would then be refused as a replay.
    tampered[10] ^= 0x01;
    EXPECT_FALSE(way.to->unprotect_rtcp(tampered).ok());
    ASSERT_TRUE(way.to->unprotect_rtcp(wire).ok());
    EXPECT_EQ(wire, plain);
    auto parsed = rtcp::parse_compound(wire);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), 3u);
  }

  Bytes wire = rtp_packet(200);
  ASSERT_TRUE((*client)->protect_rtp(wire).ok());
  // One byte each from the sequence number, the payload and the authentication tag at the end.
  // Flipping the top bit of byte 2 turns sequence number 200 into 32968.
  for (std::size_t at : {std::size_t{2}, std::size_t{40}, wire.size() - 1}) {
    Bytes tampered = wire;
    tampered[at] ^= 0x80;
    EXPECT_FALSE((*server)->unprotect_rtp(tampered).ok()) << "byte " << at;
  }
  Bytes cut(wire.begin(), wire.end() - 4);
  EXPECT_FALSE((*server)->unprotect_rtp(cut).ok());
  EXPECT_TRUE((*server)->unprotect_rtp(wire).ok()) << "failed attempts leave the session usable";
}

TEST_P(SrtpSessionTest, EachSideSendsWithItsOwnHalf) {
  auto m = material(GetParam().key, GetParam().salt);
  // Both sessions claim the client role, so b expects the server's key on incoming packets and
  // cannot accept what a sent with the client's.
  auto a = SrtpSession::create(GetParam().name, m, true);
  auto b = SrtpSession::create(GetParam().name, m, true);
  ASSERT_TRUE(a.ok() && b.ok());
  Bytes wire = rtp_packet(1);
  ASSERT_TRUE((*a)->protect_rtp(wire).ok());
  EXPECT_FALSE((*b)->unprotect_rtp(wire).ok());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest,
                         ::testing::Values(Profile{"SRTP_AES128_CM_SHA1_80", 16, 14},
                                           Profile{"SRTP_AES128_CM_SHA1_32", 16, 14},
                                           Profile{"SRTP_AEAD_AES_128_GCM", 16, 12}),
                         [](const auto& info) {
                           // Test name suffixes may hold only letters, digits and underscores.
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(SrtpSession, RefusesUnknownProfilesAndShortMaterial) {
  EXPECT_FALSE(SrtpSession::create("SRTP_NULL_NULL", material(16, 14), true).ok());
  // The length must fit exactly: this is 56 bytes where 60 are needed, and the next line gives 60
  // where 56 are needed.
  EXPECT_FALSE(SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(16, 12), true).ok());
  EXPECT_FALSE(SrtpSession::create("SRTP_AEAD_AES_128_GCM", material(16, 14), false).ok());
}

using tolvexan::rtc::testing::PeerPair;

TEST(SrtpSession, KeyedFromAConnectedPeerPair) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](Result<std::shared_ptr<DataChannel>> r) {
    ASSERT_TRUE(r.ok());
    channel = *r;
  });
  pair.negotiate();
  // Being connected is not enough; the keys must be there on both sides before they are
  // dereferenced.
  ASSERT_TRUE(pair.run_until([&] { return pair.connected() && pair.a->pc->srtp_keys() && pair.b->pc->srtp_keys(); }));
  auto ka = *pair.a->pc->srtp_keys();
  auto kb = *pair.b->pc->srtp_keys();
  // With equal roles both ends would send with the same half, and neither could read the other.
  ASSERT_NE(ka.is_client, kb.is_client);
  auto a = SrtpSession::create(ka.profile, ka.material, ka.is_client);
  auto b = SrtpSession::create(kb.profile, kb.material, kb.is_client);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  Bytes plain = rtp_packet(5), wire = plain;
  ASSERT_TRUE((*a)->protect_rtp(wire).ok());
  ASSERT_TRUE((*b)->unprotect_rtp(wire).ok());
  EXPECT_EQ(wire, plain);
  plain = rtcp_packet();
  wire = plain;
  ASSERT_TRUE((*b)->protect_rtcp(wire).ok());
  ASSERT_TRUE((*a)->unprotect_rtcp(wire).ok());
  EXPECT_EQ(wire, plain);
}

}  // namespace
}  // namespace tolvexan::rtc
