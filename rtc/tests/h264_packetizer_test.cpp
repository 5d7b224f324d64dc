/*
 * Turns made-up NAL units into RTP packets and puts them together again, to show that no byte is
 * lost and that the header fields run on correctly. nal() and annex_b() build the input stream,
 * H264Packetizer splits it, and reassemble() undoes the split while checking the fragment flags.
 * The remaining tests hold the packetizer's clock to the sum of many durations and give
 * split_annex_b() awkward start codes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtc_impl/rtp/h264_packetizer.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Body bytes run from 1 to 251 and are never zero, so a body cannot contain a start code. The size
// must be at least 1 for the header.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(1 + i % 251);
  return n;
}

Bytes annex_b(const std::vector<Bytes>& units, bool short_codes = false) {
  Bytes out;
  for (const auto& u : units) {
    if (!short_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Reassembles NAL units from single-NAL and FU-A packets, checking the
// fragment flags on the way.
std::vector<Bytes> reassemble(const std::vector<Bytes>& packets) {
  // The start flag must come exactly when no fragment is pending, so a lost first or last piece
  // shows up as a failure.
  std::vector<Bytes> units;
  Bytes partial;
  for (const auto& p : packets) {
    auto v = RtpView::parse(p);
    EXPECT_TRUE(v.ok());
    if (!v) return {};
    auto payload = v->payload();
    EXPECT_LE(payload.size(), kMaxVideoPayload);
    std::uint8_t type = payload[0] & 0x1F;
    if (type != 28) {
      EXPECT_TRUE(partial.empty());
      units.emplace_back(payload.begin(), payload.end());
      continue;
    }
    std::uint8_t fu = payload[1];
    bool start = fu & 0x80, end = fu & 0x40;
    EXPECT_EQ(start, partial.empty());
    // FU-A does not send the NAL header itself. Its top three bits come from the first payload
    // byte and its type from the second: 0x7C and 0x85 give 0x60 | 0x05, which is 0x65 again.
    if (start) partial.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (fu & 0x1F)));
    partial.insert(partial.end(), payload.begin() + 2, payload.end());
    // The clear() is needed because a moved-from vector has no promised content, and the next
    // start check relies on it being empty.
    if (end) units.push_back(std::move(partial)), partial.clear();
  }
  EXPECT_TRUE(partial.empty());
  return units;
}

TEST(H264Packetizer, AccessUnitsReassembleIntact) {
  struct Case {
    const char* name;
    std::vector<Bytes> units;
    bool short_codes;
    std::size_t packets;
  };
  // A fragment spends two payload bytes on its own headers and leaves out the NAL header, so 60000
  // bytes mean 59999 bytes in pieces of 1186, which makes 51.
  std::vector<Case> cases = {
      {"parameter sets and a small slice", {nal(0x67, 12), nal(0x68, 4), nal(0x65, 900)}, false, 3},
      {"exactly the limit", {nal(0x65, kMaxVideoPayload)}, true, 1},
      {"one byte over", {nal(0x65, kMaxVideoPayload + 1)}, false, 2},
      {"a keyframe", {nal(0x67, 12), nal(0x68, 4), nal(0x65, 60000)}, true, 2 + 51},
      {"nal_ref_idc kept", {nal(0x41, 5000), nal(0x01, 3000)}, false, 5 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 65534 makes the third packet wrap to sequence number 0.
    H264Packetizer packetizer({102, 0xABCD, 65534, 1000, kMaxVideoPayload});
    std::vector<Bytes> packets;
    packetizer.packetize(annex_b(c.units, c.short_codes), 33'333'333ns, packets);
    ASSERT_EQ(packets.size(), c.packets);
    EXPECT_EQ(reassemble(packets), c.units);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto v = RtpView::parse(packets[i]);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->sequence(), static_cast<std::uint16_t>(65534 + i));
      EXPECT_EQ(v->timestamp(), 1000u);
      EXPECT_EQ(v->ssrc(), 0xABCDu);
      EXPECT_EQ(v->payload_type(), 102);
      EXPECT_EQ(v->marker(), i + 1 == packets.size());
    }
    // The frame lasts 2999.99997 ticks, and the clock moves by 3000.
    EXPECT_EQ(packetizer.timestamp(), 4000u);
  }
}

// Dropping the fraction at every step would add 2999 ticks 300 times and end 300 short of 900000;
// the total has to be kept in finer units than ticks.
TEST(H264Packetizer, TimestampFollowsDurationsWithoutDrift) {
  H264Packetizer packetizer({102, 1, 0, 0xFFFFFF00u, kMaxVideoPayload});
  std::vector<Bytes> packets;
  Bytes unit = annex_b({nal(0x41, 10)});
  for (int i = 0; i < 300; ++i) packetizer.packetize(unit, 33'333'333ns, packets);
  EXPECT_EQ(packetizer.timestamp(), 0xFFFFFF00u + 900000u);  // 10 s at 90 kHz, wrapped
  packetizer.packetize(unit, 16ms, packets);
  EXPECT_EQ(packetizer.timestamp(), 0xFFFFFF00u + 900000u + 1440u);
  EXPECT_EQ(packets.size(), 301u);
  // Each unit makes one packet, so this one is stamped with the 150 durations before it, not with
  // its own.
  auto v = RtpView::parse(packets[150]);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->timestamp(), 0xFFFFFF00u + 450000u);
}

TEST(H264Packetizer, SplitsAnnexBStreams) {
  // Mixed start codes, trailing zero bytes, an empty unit and leading junk.
  Bytes s = {0x09, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0, 0x02};
  auto units = split_annex_b(s);
  // The byte before the first start code and the zeros leading up to a start code belong to no
  // unit. The single zero in the last unit is followed by 0x02, so it is data and stays.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 0x42}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 0xCE}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0, 0x02}));
  EXPECT_TRUE(split_annex_b(Bytes{}).empty());
  EXPECT_TRUE(split_annex_b(Bytes{0, 0, 1}).empty());
}

}  // namespace
}  // namespace tolvexan::rtc
