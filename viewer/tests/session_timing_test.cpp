// The session's time rules, driven with explicit instants.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "viewer/receive.hpp"
#include "viewer/session_timing.hpp"

namespace tolvexan::viewer {
namespace {

using namespace std::chrono_literals;
const SessionClock::time_point t0 = SessionClock::time_point{} + 1h;

TEST(OncePerSecond, SpacesRequestsAtLeastASecondApart) {
  struct Step {
    std::chrono::nanoseconds at;
    bool allowed;
  };
  // The 1.2 s request passes (1.2 s after the first); 2.1 s is only 0.9 s after it.
  const Step steps[] = {{0ms, true}, {500ms, false}, {999'999'999ns, false}, {1200ms, true},
                        {2100ms, false}, {1100ms, false} /* clock went back */, {2200ms, true}};
  OncePerSecond limit;
  for (const auto& s : steps) EXPECT_EQ(limit.allow(t0 + s.at), s.allowed) << s.at.count();
  limit.forget();
  EXPECT_TRUE(limit.allow(t0 + 2300ms));
}

TickFacts live_video(std::uint64_t serial) {
  TickFacts f;
  f.has_peer = true;
  f.live = true;
  f.video = true;
  f.serial = serial;
  return f;
}

TEST(SessionTimers, EndGraceStartsAtTheFirstCloseAndLastsHalfASecond) {
  SessionTimers timers(t0);
  TickFacts none;
  EXPECT_FALSE(timers.tick(t0 + 10s, none).grace_over);
  timers.channel_closed(t0 + 1s);
  timers.channel_closed(t0 + 1200ms);  // a second close does not move the start
  EXPECT_FALSE(timers.tick(t0 + 1499ms, none).grace_over);
  EXPECT_TRUE(timers.tick(t0 + 1500ms, none).grace_over);
}

TEST(SessionTimers, TerminalWaitEndsFiveSecondsAfterGoingLive) {
  SessionTimers timers(t0);
  TickFacts f = live_video(0);
  f.terminal_wanted = true;
  EXPECT_FALSE(timers.tick(t0 + 30s, f).terminal_too_old);  // not live yet
  timers.went_live(t0 + 1s);
  EXPECT_FALSE(timers.tick(t0 + 5999ms, f).terminal_too_old);
  EXPECT_TRUE(timers.tick(t0 + 6s, f).terminal_too_old);
  f.host_can_shell_known = true;
  EXPECT_FALSE(timers.tick(t0 + 7s, f).terminal_too_old);
}

TEST(SessionTimers, StallIsMoreThanOneAndAHalfSecondsWithoutANewPicture) {
  SessionTimers timers(t0);
  timers.went_live(t0);
  EXPECT_FALSE(timers.tick(t0 + 1500ms, live_video(0)).picture_stalled);
  EXPECT_TRUE(timers.tick(t0 + 1500ms + 1ns, live_video(0)).picture_stalled);
  EXPECT_FALSE(timers.tick(t0 + 2s, live_video(1)).picture_stalled);  // a picture came
  EXPECT_FALSE(timers.tick(t0 + 3500ms, live_video(1)).picture_stalled);
  EXPECT_TRUE(timers.tick(t0 + 3600ms, live_video(1)).picture_stalled);
  TickFacts not_live = live_video(1);
  not_live.live = false;
  EXPECT_FALSE(timers.tick(t0 + 9s, not_live).picture_stalled);
}

TEST(SessionTimers, StatsOncePerSecondWhileLiveWithCountersRollingOver) {
  SessionTimers timers(t0);
  timers.decoder_ready("OpenH264");
  timers.link_stats(50'000, 3);
  timers.link_stats(75'000, 7);
  TickFacts before_live = live_video(10);
  before_live.live = false;
  // A second passes before going live: nothing is emitted, the counters roll over.
  EXPECT_FALSE(timers.tick(t0 + 1s, before_live).stats);

  timers.link_stats(250'000, 9);
  EXPECT_FALSE(timers.tick(t0 + 1750ms, live_video(40)).stats);
  auto out = timers.tick(t0 + 3s, live_video(70));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->decoder, "OpenH264");
  EXPECT_DOUBLE_EQ(out.stats->fps, 30.0);  // 60 pictures in 2 s
  EXPECT_DOUBLE_EQ(out.stats->kbps, 1000.0);  // 250000 bytes in 2 s
  EXPECT_EQ(out.stats->lost, 9u);

  out = timers.tick(t0 + 4s, live_video(70));
  ASSERT_TRUE(out.stats);
  EXPECT_DOUBLE_EQ(out.stats->fps, 0.0);
  EXPECT_DOUBLE_EQ(out.stats->kbps, 0.0);
  EXPECT_EQ(out.stats->lost, 9u);
}

TEST(SessionTimers, WithoutVideoOrPeerOnlyTheGraceCounts) {
  SessionTimers timers(t0);
  timers.went_live(t0);
  TickFacts f = live_video(5);
  f.video = false;
  auto out = timers.tick(t0 + 10s, f);
  EXPECT_FALSE(out.stats);
  EXPECT_FALSE(out.picture_stalled);
  f = live_video(5);
  f.has_peer = false;
  out = timers.tick(t0 + 20s, f);
  EXPECT_FALSE(out.stats);
  EXPECT_FALSE(out.picture_stalled);
}

TEST(MarshalPli, TwelveBytesNamingTheMediaSource) {
  const std::array<std::uint8_t, 12> expected{0x81, 0xCE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                              0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(marshal_pli(0, 0xDEADBEEF), expected);
  EXPECT_EQ(marshal_pli(0x01020304, 0)[4], 0x01);
  EXPECT_EQ(marshal_pli(0x01020304, 0)[7], 0x04);
}


// The decoder's backlog: past its limit units are dropped up to the next
// keyframe that fits, whatever fits in between.
TEST(VideoBacklog, DropsFromTheOverflowUpToAKeyframeThatFits) {
  VideoBacklog backlog(100);
  std::vector<AssembledUnit> queued;
  auto offer = [&](std::size_t bytes, bool key) {
    AssembledUnit unit{std::vector<std::uint8_t>(bytes), 0, key};
    if (!backlog.admit(unit)) return false;
    queued.push_back(std::move(unit));
    return true;
  };
  EXPECT_TRUE(offer(60, true));
  EXPECT_TRUE(offer(30, false));
  EXPECT_EQ(backlog.queued(), 90u);
  EXPECT_FALSE(offer(20, false));  // over the limit
  EXPECT_FALSE(offer(5, false));   // fits, but follows a dropped unit
  queued.clear();                  // the decoder caught up
  EXPECT_EQ(backlog.queued(), 0u);
  EXPECT_FALSE(offer(5, false));
  EXPECT_FALSE(offer(120, true));  // a keyframe that does not fit either
  EXPECT_TRUE(offer(50, true));
  EXPECT_TRUE(offer(10, false));
  EXPECT_EQ(backlog.queued(), 60u);
}

}  // namespace
}  // namespace tolvexan::viewer
