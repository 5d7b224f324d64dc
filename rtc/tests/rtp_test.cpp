/*
 * Checks the RTP and RTCP codecs against bytes written by hand and by round trips through builder
 * and parser. The hand-written packets pin the wire layout, which a round trip alone cannot, since
 * a builder and a parser with the same mistake would still agree. The tables of malformed input
 * and of unencodable fields sit mostly one step past a limit, and the two tables of malformed
 * packets are paired with a well-formed one that must parse. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tolvexan/rtc/rtcp.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a span into a vector, because std::span has no equality operator for EXPECT_EQ to use.
Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(Rtp, ParsesAHandWrittenPacket) {
  // V=2 P=1 X=1 CC=1, M=1 PT=102, seq 0xABCD, ts 0x01020304, SSRC 0x11223344,
  // one CSRC, a one-byte block holding id 1 (2 bytes), padding byte, id 3
  // (1 byte), then 3 payload bytes and 2 bytes of padding.
  Bytes p = {0xB1, 0xE6, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44,
             0xCA, 0xFE, 0xBA, 0xBE, 0xBE, 0xDE, 0x00, 0x02, 0x11, 0xAA, 0xBB, 0x00,
             0x30, 0xCC, 0x00, 0x00, 0x07, 0x08, 0x09, 0x00, 0x02};
  // The header takes 28 bytes: 12 fixed, 4 of CSRC, 4 of extension header and two words of
  // elements. An element's low four bits hold its length less one, so 0x11 is id 1 with 2 bytes
  // and 0x30 is id 3 with 1.
  auto v = RtpView::parse(p);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_TRUE(v->marker());
  EXPECT_TRUE(v->padding());
  EXPECT_EQ(v->payload_type(), 102);
  EXPECT_EQ(v->sequence(), 0xABCD);
  EXPECT_EQ(v->timestamp(), 0x01020304u);
  EXPECT_EQ(v->ssrc(), 0x11223344u);
  EXPECT_EQ(v->csrcs(), std::vector<std::uint32_t>{0xCAFEBABE});
  EXPECT_EQ(v->extension_profile(), kOneByteExtensionProfile);
  ASSERT_EQ(v->extensions().size(), 2u);
  EXPECT_EQ(to_bytes(*v->extension(1)), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(to_bytes(*v->extension(3)), (Bytes{0xCC}));
  EXPECT_FALSE(v->extension(2));
  EXPECT_EQ(to_bytes(v->payload()), (Bytes{0x07, 0x08, 0x09}));
  // Read from the last byte, which counts itself.
  EXPECT_EQ(v->padding_size(), 2u);
}

TEST(Rtp, BuildsAndParsesBackBothExtensionForms) {
  struct Case {
    const char* name;
    std::vector<RtpHeader::Extension> extensions;
    std::uint16_t profile;
  };
  // The builder picks the form from the content. Id 14 with 16 bytes is the most the one-byte form
  // holds; a larger id, empty data or a 17th byte each force the two-byte form for the whole
  // block.
  std::vector<Case> cases = {
      {"none", {}, 0},
      {"one-byte", {{1, {0x01, 0x02}}, {14, Bytes(16, 0x5A)}}, kOneByteExtensionProfile},
      {"id above 14", {{1, {0x01}}, {200, {0x02, 0x03}}}, kTwoByteExtensionProfile},
      {"empty data", {{3, {}}}, kTwoByteExtensionProfile},
      {"long data", {{2, Bytes(17, 0x11)}}, kTwoByteExtensionProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h{true, 102, 65535, 0xDEADBEEF, 42, {1, 2, 3}, c.extensions};
    Bytes payload = {9, 8, 7, 6, 5};
    for (std::size_t padding : {0u, 1u, 7u}) {
      auto built = build_rtp(h, payload, padding);
      ASSERT_TRUE(built.ok());
      auto v = RtpView::parse(*built);
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(v->marker(), true);
      EXPECT_EQ(v->payload_type(), 102);
      EXPECT_EQ(v->sequence(), 65535);
      EXPECT_EQ(v->timestamp(), 0xDEADBEEFu);
      EXPECT_EQ(v->ssrc(), 42u);
      EXPECT_EQ(v->csrcs(), h.csrcs);
      EXPECT_EQ(v->has_extension(), !c.extensions.empty());
      EXPECT_EQ(v->extension_profile(), c.profile);
      // Elements are filled up to a whole word: for "id above 14" they take 3 + 4 = 7 bytes, so
      // the block is 8 and the header 12 + 12 + 4 + 8 = 36.
      EXPECT_EQ(v->header_size() % 4, 0u);
      auto exts = v->extensions();
      ASSERT_EQ(exts.size(), c.extensions.size());
      for (std::size_t i = 0; i < exts.size(); ++i) {
        EXPECT_EQ(exts[i].id, c.extensions[i].id);
        EXPECT_EQ(to_bytes(exts[i].data), c.extensions[i].data);
      }
      EXPECT_EQ(to_bytes(v->payload()), payload);
      EXPECT_EQ(v->padding_size(), padding);
    }
  }
}

TEST(Rtp, BuilderRejectsWhatTheWireCannotHold) {
  Bytes payload = {1};
  // In turn: a payload type over 7 bits, 16 CSRCs for a 4-bit count, id 0, which marks filler, 256
  // bytes of data for an 8-bit length, and padding too long for its one-byte count.
  EXPECT_FALSE(build_rtp(RtpHeader{false, 128, 0, 0, 0, {}, {}}, payload).ok());
  EXPECT_FALSE(build_rtp(RtpHeader{false, 96, 0, 0, 0, std::vector<std::uint32_t>(16), {}}, payload).ok());
  EXPECT_FALSE(build_rtp(RtpHeader{false, 96, 0, 0, 0, {}, {{0, {1}}}}, payload).ok());
  EXPECT_FALSE(build_rtp(RtpHeader{false, 96, 0, 0, 0, {}, {{1, Bytes(256)}}}, payload).ok());
  EXPECT_FALSE(build_rtp(RtpHeader{}, payload, 256).ok());
}

TEST(Rtp, RejectsMalformedPackets) {
  Bytes good = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Replaces the first byte of `good`, which holds version, flags and CSRC count, and appends
  // `tail` behind the 12-byte header.
  auto with = [&](std::initializer_list<std::uint8_t> head0, Bytes tail) {
    Bytes b = good;
    b[0] = *head0.begin();
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each length claims more than is there: 0x82 promises two CSRCs (8 bytes) and 4 follow; element
  // 0x13 wants 4 bytes and 3 are left in its block; a padding count of 9 exceeds the 2 bytes
  // behind the header.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 11)},
      {"version 1", with({0x40}, {})},
      {"CSRCs past the end", with({0x82}, {0, 0, 0, 1})},
      {"extension header past the end", with({0x90}, {0xBE, 0xDE})},
      {"extension block past the end", with({0x90}, {0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0})},
      {"one-byte element past the block", with({0x90}, {0xBE, 0xDE, 0, 1, 0x13, 0, 0, 0})},
      {"two-byte element past the block", with({0x90}, {0x10, 0x00, 0, 1, 0x05, 0x03, 0, 0})},
      {"padding count zero", with({0xA0}, {1, 0})},
      {"padding past the header", with({0xA0}, {1, 9})},
  };
  for (const auto& c : cases) EXPECT_FALSE(RtpView::parse(c.bytes).ok()) << c.name;
  EXPECT_TRUE(RtpView::parse(good).ok());
  // Id 15 ends the block; what follows it is not read.
  Bytes stop_bytes = with({0x90}, {0xBE, 0xDE, 0, 1, 0x10, 0x01, 0xF3, 0xFF});
  // 0xF3 would be id 15 with 4 bytes, of which only one is left; parsing succeeds because the
  // block ends at that id.
  auto stop = RtpView::parse(stop_bytes);
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->extensions().size(), 1u);
}

namespace r = rtcp;

TEST(Rtcp, CompoundRoundTripsEveryKind) {
  r::TransportWideFeedback fb;
  fb.sender_ssrc = 1;
  fb.media_ssrc = 2;
  fb.base_sequence = 65530;
  fb.reference_time = -5;
  fb.feedback_count = 7;
  // Times are in steps of 250: 1000 becomes 4 and fits a small delta, while -2500 (-10) and 70000
  // (280) need large ones. The 35 packets run from 65530 across the wrap to 28.
  ASSERT_TRUE(fb.add_received(1000));
  for (int i = 0; i < 10; ++i) fb.add_lost();
  ASSERT_TRUE(fb.add_received(-2500));
  ASSERT_TRUE(fb.add_received(70000));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fb.add_received(250));
  fb.add_lost();
  ASSERT_TRUE(fb.add_received(0));

  // The loss counts 8388607 and -8388608 are the ends of a signed 24-bit field. The unknown packet
  // with 6 bytes of data has to be padded to a word, and the parser must take that padding off
  // again to compare equal.
  std::vector<r::Packet> packets = {
      r::SenderReport{0x1234, 0x0102030405060708, 90000, 10, 12000,
                      {{7, 25, -3, 70000, 12, 0xAABBCCDD, 65536}}},
      r::ReceiverReport{0x99, {{1, 0, 8388607, 1, 2, 3, 4}, {2, 255, -8388608, 5, 6, 7, 8}}},
      r::SourceDescription{{{0x1234, {{r::kCname, "host-abc"}}}, {0x99, {{r::kCname, "x"}, {r::kTool, ""}}}}},
      r::Bye{{0x1234, 0x99}, "closing"},
      r::Bye{{0x5}, ""},
      r::PictureLossIndication{0x99, 0x1234},
      r::FullIntraRequest{0x99, 0, {{0x1234, 3}, {0x1235, 250}}},
      r::GenericNack{0x99, 0x1234, {{100, 0x8001}, {200, 0}}},
      fb,
      r::Unknown{204, 3, {1, 2, 3, 4, 5, 6}},
      r::Unknown{206, 15, {0, 0, 0, 1, 0, 0, 0, 2, 'R', 'E', 'M', 'B'}},
  };
  auto bytes = r::serialize_compound(packets);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(bytes->size() % 4, 0u);
  auto parsed = r::parse_compound(*bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE((*parsed)[i] == packets[i]) << i;
}

TEST(Rtcp, FeedbackWireLayout) {
  auto pli = r::serialize_compound(std::vector<r::Packet>{r::PictureLossIndication{1, 2}});
  ASSERT_TRUE(pli.ok());
  // 0x81 is version 2 with format 1. The length field counts 32-bit words less one: 12 bytes give
  // 2 here, and the 16 bytes of the NACK below give 3.
  EXPECT_EQ(*pli, (Bytes{0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));
  auto nack = r::serialize_compound(std::vector<r::Packet>{r::GenericNack{1, 2, {{0x0102, 0x0304}}}});
  ASSERT_TRUE(nack.ok());
  EXPECT_EQ(*nack, (Bytes{0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4}));
}

TEST(Rtcp, ParsesTransportWideChunksAndDeltas) {
  // Base 1, 9 packets: a run of 3 small deltas, then a 1-bit vector
  // (received, lost, received, lost, lost, received); deltas 4 0 255 1 2 3.
  Bytes one_bit = {0x8F, 205, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 9, 0, 0, 0x10, 2,
                   0x20, 0x03, 0xA9, 0x00, 4, 0, 255, 1, 2, 3, 0, 0};
  // 0x2003 is the run: status 1, length 3. In 0xA900 the top bits 10 mark a 1-bit vector, and
  // 101001 then covers packets 4 to 9; its eight remaining symbols lie past the count of 9 and are
  // ignored.
  auto parsed = r::parse_compound(one_bit);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  auto& fb = std::get<r::TransportWideFeedback>(parsed->at(0));
  EXPECT_EQ(fb.reference_time, 16);
  EXPECT_EQ(fb.feedback_count, 2);
  using S = r::TransportWideFeedback::Status;
  std::vector<r::TransportWideFeedback::Packet> want = {
      {1, S::small_delta, 4}, {2, S::small_delta, 0},   {3, S::small_delta, 255},
      {4, S::small_delta, 1}, {5, S::not_received, 0},  {6, S::small_delta, 2},
      {7, S::not_received, 0}, {8, S::not_received, 0}, {9, S::small_delta, 3}};
  EXPECT_EQ(fb.packets, want);

  // A 2-bit vector: large delta -200, then small 5; reference time -1.
  Bytes two_bit = {0x8F, 205, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0, 2,
                   0xFF, 0xFF, 0xFF, 0, 0xE4, 0x00, 0xFF, 0x38, 0x05, 0, 0, 0};
  // 0xE400 is a 2-bit vector whose first symbols are 10 (large) and 01 (small), so the deltas are
  // the signed 0xFF38 = -200 and the single byte 5. The sequence wraps from 65535 to 0.
  parsed = r::parse_compound(two_bit);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  auto& fb2 = std::get<r::TransportWideFeedback>(parsed->at(0));
  EXPECT_EQ(fb2.reference_time, -1);
  EXPECT_EQ(fb2.packets, (std::vector<r::TransportWideFeedback::Packet>{
                             {65535, S::large_delta, -200}, {0, S::small_delta, 5}}));
}

TEST(Rtcp, FeedbackDeltasOutsideTheFormatAreRefused) {
  r::TransportWideFeedback fb;
  // One step of 250 beyond each end of a signed 16-bit delta; a refused call must not add a
  // packet.
  EXPECT_FALSE(fb.add_received(32768 * 250));
  EXPECT_FALSE(fb.add_received(-32769 * 250));
  EXPECT_TRUE(fb.packets.empty());
  // Put in directly, past the check in add_received, so that serialize itself meets a small delta
  // too large for its byte.
  fb.packets.push_back({0, r::TransportWideFeedback::Status::small_delta, 300});
  std::vector<std::uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(r::serialize(fb, out).ok());
  EXPECT_EQ(out, (Bytes{1, 2, 3}));  // nothing half-written
}

TEST(Rtcp, NackPairsCoverWrappingSequences) {
  std::vector<std::uint16_t> lost = {65534, 65535, 0, 5, 30, 31};
  auto nack = r::GenericNack::from_sequences(1, 2, lost);
  ASSERT_EQ(nack.pairs.size(), 2u);
  // Bit i of the mask stands for the first sequence + i + 1: 65535 is bit 0, 0 is bit 1 and 5 is
  // bit 6. 30 lies 32 past 65534, beyond the 16 a mask reaches, and opens a second pair.
  EXPECT_EQ(nack.pairs[0], (r::GenericNack::Pair{65534, 0b1000011}));
  EXPECT_EQ(nack.pairs[1], (r::GenericNack::Pair{30, 1}));
  EXPECT_EQ(nack.lost_sequences(), lost);
}

TEST(Rtcp, RejectsMalformedCompounds) {
  Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 9};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Of the transport-wide cases, 0x2004 announces four small deltas with only 2 bytes left, and
  // 0x6002 is a run of the reserved status 3.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0x80, 201, 0}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 9}},
      {"length past the end", {0x80, 201, 0, 2, 0, 0, 0, 9}},
      {"trailing bytes", {0x80, 201, 0, 1, 0, 0, 0, 9, 0x80}},
      {"report block missing", {0x81, 201, 0, 1, 0, 0, 0, 9}},
      {"padding zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding past the body", {0xA0, 201, 0, 1, 0, 0, 0, 5}},
      {"sender report truncated", {0x80, 200, 0, 1, 0, 0, 0, 9}},
      {"SDES item unterminated", {0x81, 202, 0, 2, 0, 0, 0, 9, 1, 2, 'a', 'b'}},
      {"SDES item past the end", {0x81, 202, 0, 2, 0, 0, 0, 9, 1, 9, 'a', 'b'}},
      {"BYE reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 9, 5, 'a', 'b', 'c'}},
      {"feedback without SSRCs", {0x81, 206, 0, 1, 0, 0, 0, 9}},
      {"transport-wide chunks missing", {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"transport-wide deltas missing",
       {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0x20, 0x04, 0, 0}},
      {"transport-wide reserved status",
       {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x60, 0x02, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(r::parse_compound(c.bytes).ok()) << c.name;
  // The unaltered report parses, which ties the failures above to what each case changes.
  EXPECT_TRUE(r::parse_compound(rr).ok());
}

TEST(Rtcp, SerializerRefusesFieldsThatDoNotFit) {
  // In turn: item type 0, which ends an SDES chunk, text too long for an 8-bit length, 32 blocks
  // for a 5-bit count, a loss one above the 24-bit maximum of 8388607, and an overlong reason.
  std::vector<r::Packet> bad = {
      r::SourceDescription{{{1, {{0, "x"}}}}},
      r::SourceDescription{{{1, {{r::kCname, std::string(256, 'x')}}}}},
      r::ReceiverReport{1, std::vector<r::ReportBlock>(32)},
      r::ReceiverReport{1, {{1, 0, 1 << 23, 0, 0, 0, 0}}},
      r::Bye{{}, std::string(256, 'x')},
  };
  for (const auto& p : bad) {
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(r::serialize(p, out).ok());
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace tolvexan::rtc
