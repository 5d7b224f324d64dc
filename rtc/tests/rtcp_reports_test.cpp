#include <gtest/gtest.h>

#include <cmath>

#include "chain_support.hpp"
#include "rtc_impl/interceptors/receiver_report.hpp"
#include "rtc_impl/interceptors/sender_report.hpp"

namespace tolvexan::rtc {
namespace {

using namespace testing;

constexpr std::uint32_t kRemote = 0x51515151;
constexpr std::uint32_t kOwn = 0x0A0A0A0A;

std::vector<rtcp::ReportBlock> blocks_of(const std::vector<rtcp::Packet>& packets) {
  std::vector<rtcp::ReportBlock> out;
  for (const auto& p : packets) {
    const auto* rr = std::get_if<rtcp::ReceiverReport>(&p);
    EXPECT_NE(rr, nullptr);
    if (!rr) continue;
    EXPECT_EQ(rr->ssrc, kOwn);
    out.insert(out.end(), rr->reports.begin(), rr->reports.end());
  }
  return out;
}

TEST(ReceiverReports, LossJitterAndDelaySinceTheSenderReport) {
  Harness h({std::make_shared<interceptors::ReceiverReporter>(interceptors::ReceiverReportOptions{1s, kOwn})});
  h.chain.bind_remote_stream(video_stream(kRemote));
  h.chain.bind_remote_stream(video_stream(0x7777));  // bound, nothing received: not reported
  auto t = t0();
  // Twenty packets from 65530 (across the wrap), one every 20 ms and
  // 1800 ticks apart, the odd ones arriving 1 ms late; the 6th and 7th
  // lost. Every step between received packets then differs by 1 ms (90
  // ticks) from the sending pace.
  for (int i = 0; i < 20; ++i) {
    if (i == 5 || i == 6) continue;
    h.chain.read(rtp_packet(kRemote, static_cast<std::uint16_t>(65530 + i),
                            t + i * 20ms + (i % 2 ? 1ms : 0ms), static_cast<std::uint32_t>(1800 * i)));
  }
  // A sender report from the remote at 500 ms.
  rtcp::SenderReport sr;
  sr.ssrc = kRemote;
  sr.ntp_time = 0x1234AAAABBBB5678ull;
  h.chain.read(rtcp_datagram({sr}, t + 500ms));
  EXPECT_EQ(h.application.size(), 19u);

  ASSERT_EQ(h.chain.next_timeout(), t + 1s);
  h.chain.timeout(t + 999ms);
  EXPECT_TRUE(h.take_rtcp().empty());
  h.chain.timeout(t + 1s);
  auto blocks = blocks_of(h.take_rtcp());
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  EXPECT_EQ(b.ssrc, kRemote);
  EXPECT_EQ(b.highest_sequence, 65536u + 13u);  // one cycle, then 13
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 20);
  // 17 steps of |D| = 90: J = 90 (1 - (15/16)^17).
  EXPECT_EQ(b.jitter, static_cast<std::uint32_t>(90 * (1 - std::pow(15.0 / 16.0, 17))));
  EXPECT_EQ(b.last_sr, 0xAAAABBBBu);
  EXPECT_EQ(b.delay_since_last_sr, 65536u / 2);

  // Next second: ten more, and the lost 6th comes late (a resend): more
  // received than expected in the interval, so no fraction lost.
  for (int i = 20; i < 30; ++i)
    h.chain.read(rtp_packet(kRemote, static_cast<std::uint16_t>(65530 + i), t + i * 20ms, 1800u * i));
  h.chain.read(rtp_packet(kRemote, 65535, t + 700ms, 1800 * 5));
  h.chain.timeout(t + 2s);
  blocks = blocks_of(h.take_rtcp());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].cumulative_lost, 1);
  EXPECT_EQ(blocks[0].fraction_lost, 0);
  EXPECT_EQ(blocks[0].highest_sequence, 65536u + 23u);
}

TEST(ReceiverReports, NothingWithoutPackets) {
  Harness h({std::make_shared<interceptors::ReceiverReporter>(interceptors::ReceiverReportOptions{1s, kOwn})});
  h.chain.timeout(t0());
  EXPECT_FALSE(h.chain.next_timeout());
  h.chain.bind_remote_stream(video_stream(kRemote));
  h.chain.timeout(t0());
  ASSERT_EQ(h.chain.next_timeout(), t0() + 1s);
  h.chain.timeout(t0() + 1s);
  EXPECT_TRUE(h.network.empty());
  // Packets of an unbound stream are not counted.
  h.chain.read(rtp_packet(0x4444, 1, t0() + 1100ms));
  h.chain.timeout(t0() + 2s);
  EXPECT_TRUE(h.network.empty());
}

TEST(SenderReports, CountsAndClocks) {
  // Wall clock at 1 700 000 000 s since 1970 when the first packet goes.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  interceptors::SenderReportOptions o;
  o.wall_clock = [wall] { return wall; };
  Harness h({std::make_shared<interceptors::SenderReporter>(o)});
  h.chain.bind_local_stream(video_stream(kOwn));
  auto t = t0();
  // Five frames of two 100-byte packets, 3000 ticks (33.3 ms) apart; a
  // resend that must not count.
  for (int f = 0; f < 5; ++f) {
    for (int k = 0; k < 2; ++k)
      h.chain.write(rtp_packet(kOwn, static_cast<std::uint16_t>(2 * f + k), t + f * 100ms / 3 + k * 1ms,
                               static_cast<std::uint32_t>(1000 + 3000 * f), 100));
  }
  auto resend = rtp_packet(kOwn, 3, t + 150ms, 4000, 100);
  resend.retransmission = true;
  h.chain.write(resend);
  h.network.clear();

  ASSERT_EQ(h.chain.next_timeout(), t + 1s);
  h.chain.timeout(t + 1s);
  auto packets = h.take_rtcp();
  ASSERT_EQ(packets.size(), 1u);
  auto sr = std::get<rtcp::SenderReport>(packets[0]);
  EXPECT_EQ(sr.ssrc, kOwn);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 1000u);
  const std::uint64_t ntp_seconds = 1'700'000'000ull + 2'208'988'800ull + 1;
  EXPECT_EQ(sr.ntp_time, ntp_seconds << 32);
  // The last frame's timestamp (13000, first written at 133.3 ms),
  // extrapolated to 1 s: 13000 + 0.8667 s * 90000.
  const auto last_frame = t + 4 * 100ms / 3;
  const double elapsed = std::chrono::duration<double>(t + 1s - last_frame).count();
  EXPECT_EQ(sr.rtp_time, 13000u + static_cast<std::uint32_t>(std::llround(elapsed * 90000)));

  // A second later: the NTP time a second on, the same counts, the RTP
  // time 90000 on.
  h.chain.timeout(t + 2s);
  packets = h.take_rtcp();
  ASSERT_EQ(packets.size(), 1u);
  auto next = std::get<rtcp::SenderReport>(packets[0]);
  EXPECT_EQ(next.ntp_time - sr.ntp_time, 1ull << 32);
  EXPECT_EQ(next.rtp_time - sr.rtp_time, 90000u);
  EXPECT_EQ(next.packet_count, 10u);
}

TEST(SenderReports, NtpTimeOfAWallClock) {
  using namespace std::chrono;
  EXPECT_EQ(interceptors::ntp_time(system_clock::time_point{}), 2'208'988'800ull << 32);
  EXPECT_EQ(interceptors::ntp_time(system_clock::time_point(seconds(1) + milliseconds(500))),
            ((2'208'988'801ull) << 32) | 0x80000000ull);
}

}  // namespace
}  // namespace tolvexan::rtc
