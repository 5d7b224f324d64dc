#include <gtest/gtest.h>

#include <memory>

#include "viewer/assemble.hpp"
#include "viewer/frame.hpp"

namespace tolvexan::viewer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = FrameAssembler::Clock;

const Clock::time_point t0{};

RtpPacket pkt(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload) {
  return RtpPacket{seq, ts, 1, marker, std::move(payload)};
}
// Single NAL units: an IDR slice, a P slice and an SPS.
const Bytes idr{0x65, 0xAA, 0xBB};
const Bytes pslice{0x41, 0x01, 0x02};
const Bytes sps{0x67, 0x42, 0x00};

Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// "F<ts>[k]" for frames, "L" for Lost.
std::vector<std::string> describe(const std::vector<AssembledFrame>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (auto* u = std::get_if<AssembledUnit>(&i)) {
      out.push_back("F" + std::to_string(u->timestamp) + (u->keyframe ? "k" : ""));
    } else {
      out.push_back("L");
    }
  }
  return out;
}
using S = std::vector<std::string>;

TEST(FrameAssembler, SingleNalUnitsOfOneTimestampMakeOneKeyframe) {
  FrameAssembler a;
  EXPECT_TRUE(a.push(pkt(10, 900, false, sps), t0).empty());
  EXPECT_TRUE(a.push(pkt(11, 900, false, idr), t0).empty());
  auto out = a.push(pkt(12, 900, true, pslice), t0);
  ASSERT_EQ(out.size(), 1u);
  const auto& u = std::get<AssembledUnit>(out[0]);
  EXPECT_EQ(u.data, annexb({sps, idr, pslice}));
  EXPECT_TRUE(u.keyframe);
  EXPECT_EQ(u.timestamp, 900u);
  // A unit without a marker ends where the timestamp changes.
  EXPECT_TRUE(a.push(pkt(13, 1800, false, pslice), t0).empty());
  EXPECT_EQ(describe(a.push(pkt(14, 2700, true, pslice), t0)), (S{"F1800", "F2700"}));
  EXPECT_EQ(a.lost(), 0u);
}

TEST(FrameAssembler, WithholdsUnitsUntilTheFirstKeyframeWithoutLostItems) {
  FrameAssembler a;
  EXPECT_TRUE(a.push(pkt(1, 100, true, pslice), t0).empty());
  EXPECT_TRUE(a.push(pkt(2, 200, true, pslice), t0).empty());
  EXPECT_EQ(a.lost(), 2u);
  EXPECT_EQ(describe(a.push(pkt(3, 300, true, idr), t0)), (S{"F300k"}));
  EXPECT_EQ(describe(a.push(pkt(4, 400, true, pslice), t0)), (S{"F400"}));
  EXPECT_FALSE(a.need_keyframe());
}

TEST(FrameAssembler, FuaAndStapaAreDepacketised) {
  FrameAssembler a;
  // FU-A of an IDR slice in three fragments: indicator 0x7C (NRI 3, type 28).
  EXPECT_TRUE(a.push(pkt(1, 10, false, {0x7C, 0x85, 1, 2}), t0).empty());
  EXPECT_TRUE(a.push(pkt(2, 10, false, {0x7C, 0x05, 3}), t0).empty());
  auto out = a.push(pkt(3, 10, true, {0x7C, 0x45, 4}), t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<AssembledUnit>(out[0]).data, annexb({{0x65, 1, 2, 3, 4}}));
  EXPECT_TRUE(std::get<AssembledUnit>(out[0]).keyframe);

  // Start and end in one fragment; then a STAP-A with an SPS and a P slice
  // and a trailing byte too short for a size.
  out = a.push(pkt(4, 20, true, {0x5C, 0xC1, 9}), t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<AssembledUnit>(out[0]).data, annexb({{0x41, 9}}));
  out = a.push(pkt(5, 30, true, {0x78, 0, 3, 0x67, 0x42, 0, 0, 2, 0x41, 7, 0xEE}), t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<AssembledUnit>(out[0]).data, annexb({{0x67, 0x42, 0}, {0x41, 7}}));
  EXPECT_TRUE(std::get<AssembledUnit>(out[0]).keyframe);
  EXPECT_EQ(a.lost(), 0u);
}

TEST(FrameAssembler, MalformedUnitsAreAbandonedAndGateTheNextKeyframe) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"STAP-A size 0", {{0x78, 0, 0, 0x41}}},
      {"STAP-A size past the end", {{0x78, 0, 9, 0x41}}},
      {"FU-A continuation without start", {{0x7C, 0x05, 1}}},
      {"FU-A never ended", {{0x7C, 0x85, 1}}},
      {"unsupported type 25", {{0x79, 1, 2}}},
      {"only payloads under 2 bytes", {{0x65}}},
  };
  for (const auto& c : cases) {
    FrameAssembler a;
    ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"})) << c.name;
    std::uint16_t seq = 2;
    std::vector<AssembledFrame> out;
    // The first packet of the unit must be able to start it when next is
    // unset; here next is set, so anything is stored.
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      auto r = a.push(pkt(seq++, 20, i + 1 == c.payloads.size(), c.payloads[i]), t0);
      out.insert(out.end(), r.begin(), r.end());
    }
    EXPECT_EQ(describe(out), (S{"L"})) << c.name;
    EXPECT_EQ(a.lost(), c.payloads.size()) << c.name;
    EXPECT_TRUE(a.need_keyframe()) << c.name;
    EXPECT_TRUE(a.push(pkt(seq++, 30, true, pslice), t0).empty()) << c.name;
    EXPECT_EQ(describe(a.push(pkt(seq++, 40, true, idr), t0)), (S{"F40k"})) << c.name;
  }
}

TEST(FrameAssembler, StartsOnlyAtAUnitStart) {
  FrameAssembler a;
  // Mid FU-A fragment, then its end with the marker: both dropped, and the
  // unit after the marker is the start point even if it is a fragment.
  EXPECT_TRUE(a.push(pkt(100, 10, false, {0x7C, 0x05, 1}), t0).empty());
  EXPECT_TRUE(a.push(pkt(101, 10, true, {0x7C, 0x45, 2}), t0).empty());
  EXPECT_EQ(a.held(), 0u);
  EXPECT_TRUE(a.push(pkt(102, 20, false, {0x7C, 0x05, 3}), t0).empty());
  EXPECT_EQ(a.held(), 1u);
  EXPECT_EQ(a.lost(), 0u);

  FrameAssembler b;
  for (Bytes p : {Bytes{}, Bytes{0x00, 1}, Bytes{0x7E, 1}, Bytes{0x7C}, Bytes{0x7C, 0x05}}) {
    EXPECT_TRUE(b.push(pkt(1, 10, false, p), t0).empty());
    EXPECT_EQ(b.held(), 0u);
  }
  EXPECT_TRUE(b.push(pkt(2, 10, false, {0x7C, 0x85, 1}), t0).empty());
  EXPECT_EQ(b.held(), 1u);
}

TEST(FrameAssembler, UnwrapsSequenceNumbersToTheNearestCandidate) {
  FrameAssembler a;
  EXPECT_EQ(describe(a.push(pkt(65535, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_EQ(describe(a.push(pkt(0, 20, true, pslice), t0)), (S{"F20"}));
  EXPECT_EQ(describe(a.push(pkt(1, 30, true, pslice), t0)), (S{"F30"}));
  // 32,768 behind the highest (1) is behind, thus late and dropped.
  EXPECT_TRUE(a.push(pkt(static_cast<std::uint16_t>(1 - 32768), 40, true, idr), t0).empty());
  EXPECT_EQ(a.held(), 0u);
  // 32,769 behind is taken as 32,767 ahead: a gap, held.
  EXPECT_TRUE(a.push(pkt(static_cast<std::uint16_t>(1 - 32769), 50, true, idr), t0).empty());
  EXPECT_EQ(a.held(), 1u);
}

TEST(FrameAssembler, ReorderedPacketFillsItsGapInTime) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(a.push(pkt(3, 30, true, pslice), t0).empty());
  EXPECT_TRUE(a.pop_frames(t0 + 349ms).empty());
  EXPECT_EQ(describe(a.push(pkt(2, 20, true, pslice), t0 + 349ms)), (S{"F20", "F30"}));
  EXPECT_EQ(a.lost(), 0u);
}

TEST(FrameAssembler, GivesAGapUpAfter350MsAndDropsTheLatePacket) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  // Gap at 2; unit 3..4 then a keyframe at 5.
  EXPECT_TRUE(a.push(pkt(3, 20, false, pslice), t0 + 10ms).empty());
  EXPECT_TRUE(a.push(pkt(4, 20, true, pslice), t0 + 20ms).empty());
  EXPECT_TRUE(a.push(pkt(5, 30, true, idr), t0 + 30ms).empty());
  EXPECT_TRUE(a.pop_frames(t0 + 10ms + 349ms).empty());
  // Given up at the first marker (4): 2, 3, 4 counted; the keyframe follows
  // the Lost item.
  EXPECT_EQ(describe(a.pop_frames(t0 + 10ms + 350ms)), (S{"L", "F30k"}));
  EXPECT_EQ(a.lost(), 3u);
  EXPECT_TRUE(a.push(pkt(2, 15, true, pslice), t0 + 400ms).empty());
  EXPECT_EQ(a.lost(), 3u);
}

TEST(FrameAssembler, GapWithNothingAfterItIsNotAwaited) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(a.push(pkt(2, 20, false, pslice), t0).empty());
  // 3 is missing, nothing after it: no wait starts however long it takes.
  EXPECT_TRUE(a.pop_frames(t0 + 10s).empty());
  EXPECT_TRUE(a.push(pkt(4, 30, true, pslice), t0 + 10s).empty());
  EXPECT_TRUE(a.pop_frames(t0 + 10s + 349ms).empty());
  EXPECT_EQ(describe(a.pop_frames(t0 + 10s + 350ms)), (S{"L"}));
  EXPECT_EQ(a.lost(), 3u);  // 2, 3 and 4
}

TEST(FrameAssembler, EachGapIsAwaitedFromWhenItBecomesTheFirst) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(a.push(pkt(3, 30, true, pslice), t0).empty());
  EXPECT_TRUE(a.push(pkt(5, 50, true, pslice), t0).empty());
  // The gap at 2 is given up (2..3); the wait for the gap at 4 starts then.
  EXPECT_EQ(describe(a.pop_frames(t0 + 350ms)), (S{"L"}));
  EXPECT_EQ(a.lost(), 2u);
  EXPECT_TRUE(a.pop_frames(t0 + 699ms).empty());
  EXPECT_EQ(describe(a.pop_frames(t0 + 700ms)), (S{"L"}));
  EXPECT_EQ(a.lost(), 4u);
}

TEST(FrameAssembler, GapGivenUpWithoutAMarkerNeedsANewStart) {
  FrameAssembler b;
  ASSERT_EQ(describe(b.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(b.push(pkt(3, 30, false, pslice), t0).empty());
  EXPECT_TRUE(b.push(pkt(4, 30, false, pslice), t0).empty());
  EXPECT_EQ(describe(b.pop_frames(t0 + 1s)), (S{"L"}));
  EXPECT_EQ(b.lost(), 2u);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.push(pkt(5, 40, false, {0x7C, 0x05, 1}), t0 + 1s).empty());
  EXPECT_EQ(b.held(), 0u);
}

TEST(FrameAssembler, FullMapEndsTheWaitAtOnceAndDuplicatesChangeNothing) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  // A gap at 2, a marker on 3, a keyframe at 4, then a gap at 5.
  EXPECT_TRUE(a.push(pkt(3, 30, true, pslice), t0).empty());
  EXPECT_TRUE(a.push(pkt(3, 30, true, pslice), t0).empty());  // duplicate
  EXPECT_EQ(a.held(), 1u);
  EXPECT_TRUE(a.push(pkt(4, 40, true, idr), t0).empty());
  std::uint16_t seq = 6;
  while (a.held() < FrameAssembler::max_held - 1) EXPECT_TRUE(a.push(pkt(seq++, 60, false, pslice), t0).empty());
  EXPECT_TRUE(a.pop_frames(t0).empty());
  // The 4,096th held packet ends the wait at once.
  EXPECT_EQ(describe(a.push(pkt(seq++, 60, false, pslice), t0)), (S{"L", "F40k"}));
  EXPECT_EQ(a.lost(), 2u);
  EXPECT_EQ(a.held(), FrameAssembler::max_held - 2);
}

TEST(FrameAssembler, OneLostItemPerCallAfterAGiveUpAndAnAbandonedUnit) {
  FrameAssembler a;
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(a.push(pkt(3, 30, true, pslice), t0).empty());
  EXPECT_TRUE(a.push(pkt(4, 40, true, {0x78, 0, 0, 1}), t0).empty());  // STAP-A with size 0
  EXPECT_TRUE(a.push(pkt(5, 50, true, idr), t0).empty());
  EXPECT_EQ(describe(a.pop_frames(t0 + 350ms)), (S{"L", "F50k"}));
  EXPECT_EQ(a.lost(), 3u);
}

// A host that sends one timestamp forever and never a marker: the unit is
// abandoned once it holds the packet limit or the byte limit, and what
// follows of it never starts a unit.
TEST(FrameAssembler, UnitThatNeverEndsIsAbandonedAtItsLimits) {
  struct Case {
    std::size_t payload;
    int packets;
  };
  for (const auto& c : {Case{8, 10000}, Case{60000, 400}}) {
    SCOPED_TRACE(c.payload);
    FrameAssembler a;
    ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
    Bytes start(c.payload, 0x11), middle(c.payload, 0x22);
    start[0] = middle[0] = 0x7C;  // FU-A of an IDR slice
    start[1] = 0x85;
    middle[1] = 0x05;
    std::uint16_t seq = 2;
    EXPECT_TRUE(a.push(pkt(seq++, 20, false, start), t0).empty());
    int lost_items = 0;
    for (int i = 0; i < c.packets; ++i) {
      for (const auto& item : a.push(pkt(seq++, 20, false, middle), t0)) {
        ASSERT_TRUE(std::holds_alternative<UnitLost>(item));
        ++lost_items;
      }
      ASSERT_LE(a.held(), FrameAssembler::max_held);
      ASSERT_LE(a.held_bytes(), FrameAssembler::max_unit_bytes + c.payload);
    }
    EXPECT_EQ(lost_items, 1);
    EXPECT_TRUE(a.need_keyframe());
    // Another start of the abandoned unit is not taken; the next keyframe is.
    EXPECT_TRUE(a.push(pkt(seq++, 20, false, start), t0).empty());
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(describe(a.push(pkt(seq++, 30, true, idr), t0)), (S{"F30k"}));
  }
}

// Padding-only packets (bandwidth probes) take sequence numbers and
// carry nothing: no loss, no Lost item, also when they come out of order.
TEST(FrameAssembler, PaddingOnlyPacketsAreNoLoss) {
  Bytes probe{0xA0, 0x66, 0x00, 0x02, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 4};  // padding bit, 4 padding bytes
  auto parsed = parse_rtp_packet(probe);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_TRUE(parsed->payload.empty());

  FrameAssembler a;
  EXPECT_TRUE(a.push(pkt(0, 5, false, {}), t0).empty());  // nothing to start on
  ASSERT_EQ(describe(a.push(pkt(1, 10, true, idr), t0)), (S{"F10k"}));
  EXPECT_TRUE(a.push(std::move(parsed).value(), t0).empty());
  EXPECT_TRUE(a.push(pkt(3, 10, false, {}), t0).empty());
  EXPECT_TRUE(a.push(pkt(5, 30, true, pslice), t0).empty());
  EXPECT_EQ(describe(a.push(pkt(4, 20, true, pslice), t0)), (S{"F20", "F30"}));
  EXPECT_TRUE(a.push(pkt(6, 30, false, {}), t0).empty());
  EXPECT_EQ(describe(a.push(pkt(7, 40, true, pslice), t0 + 1s)), (S{"F40"}));
  EXPECT_EQ(a.lost(), 0u);
  EXPECT_FALSE(a.need_keyframe());
  EXPECT_EQ(a.held(), 0u);
}

TEST(FrameAssembler, ParsesTheFixedHeader) {
  Bytes raw{0xB1, 0xE6, 0x12, 0x34, 0, 0, 0x01, 0x00, 0xDE, 0xAD, 0xBE, 0xEF,  // V2 P X CC=1, M, PT 102
            0, 0, 0, 9,                                                          // CSRC
            0xBE, 0xDE, 0, 1, 0x10, 0xFF, 0, 0,                                  // one-word extension
            0x65, 0x88, 0, 0, 2};                                                // payload, 2 padding bytes
  auto p = parse_rtp_packet(raw);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(p->timestamp, 0x100u);
  EXPECT_EQ(p->ssrc, 0xDEADBEEFu);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload, (Bytes{0x65, 0x88, 0}));
  for (std::size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(parse_rtp_packet(std::span(raw).first(n)).ok()) << n;
  }
  Bytes v1 = raw;
  v1[0] = 0x71;
  EXPECT_FALSE(parse_rtp_packet(v1).ok());
}

TEST(DecodedFrameSlot, KeepsTheNewestPictureWithItsSerial) {
  int repaints = 0;
  auto slot = std::make_shared<DecodedFrameSlot>([&] { ++repaints; });
  EXPECT_FALSE(slot->latest_frame_with_serial());
  auto first = std::make_shared<DecodedFrame>();
  first->width = 1;
  slot->publish(first);
  auto held = slot->latest_frame_with_serial();
  auto second = std::make_shared<DecodedFrame>();
  second->width = 2;
  slot->publish(second);
  auto now = slot->latest_frame_with_serial();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->frame->width, 2u);
  EXPECT_EQ(now->serial, 2u);
  EXPECT_EQ(held->frame->width, 1u);  // a reader keeps its picture
  EXPECT_EQ(repaints, 2);
}

}  // namespace
}  // namespace tolvexan::viewer
