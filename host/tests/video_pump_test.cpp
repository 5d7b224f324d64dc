/*
 * Runs VideoPump one pass at a time on a fake clock, feeding pictures through a frame slot and
 * reading encoded units from a bounded channel. The fixture shares the slot, flags, link estimate
 * and clock with the pump, so a test steers it by changing them between passes. start() builds the
 * pump and its channels and must come before any pass. A round is then publish(), usually a clock
 * advance, and pass(), which may itself move the clock by sleeping.
 */
#include "host/video_pump.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "host/capture/synthetic.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;

// Time moves only when the pump sleeps or the test says so.
class FakeClock : public EncoderClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns at once, so the time the pump spent waiting can be read as the difference of two now()
  // calls.
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  std::mutex mutex_;
  time_point now_ = time_point(1000s);
};

// Looks for the H.264 start code 00 00 01 and takes the low five bits of the next byte as the unit
// type, where 5 is an IDR slice. For example 0x65 & 0x1F = 5 gives true, while 0x67 gives 7, a
// parameter set, and the search goes on. A four-byte start code matches from its second zero. Data
// shorter than four bytes gives false.
bool is_keyframe(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1F) == 5) return true;
      i += 2;
    }
  }
  return false;
}

// Fills the opener argument of EncoderSupply. The fixture asks for openh264 by name, so the tests
// do not depend on a graphics card.
Result<MfEncoder> no_hardware(std::uint32_t, std::uint32_t, float, std::uint32_t) {
  return Error("no graphics card here");
}

struct PumpFixture : ::testing::Test {
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Wanted from the start; the pump clears it once it has served the request.
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> pin = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<LinkEstimate> link = LinkEstimate::create();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // This and the next three are empty until start(), and the tests use them without checking.
  std::optional<base::Receiver<EncodedUnit>> units;
  std::optional<base::WatchReceiver<std::optional<QualityStep>>> quality;
  std::optional<base::WatchReceiver<ScreenSize>> screen;
  std::optional<VideoPump> pump;
  std::uint64_t frame_number = 0;
  std::uint32_t width = 320;
  std::uint32_t height = 240;

  // May be called again: each emplace destroys the former receiver or pump, while the slot, flags,
  // link estimate and clock carry on with their present values.
  void start() {
    auto [unit_tx, unit_rx] = base::bounded_channel<EncodedUnit>(kUnitChannelCapacity);
    auto [quality_tx, quality_rx] = base::watch<std::optional<QualityStep>>(std::nullopt);
    auto [screen_tx, screen_rx] = base::watch<ScreenSize>({0, 0});
    units.emplace(std::move(unit_rx));
    quality.emplace(std::move(quality_rx));
    screen.emplace(std::move(screen_rx));
    VideoPumpInputs in;
    in.frames = slot;
    in.video_stop = stop;
    in.keyframe_wanted = keyframe;
    in.pin_passed = pin;
    in.link = link;
    in.current_quality = std::move(quality_tx);
    in.units = std::move(unit_tx);
    in.screen_size = std::move(screen_tx);
    in.clock = clock;
    in.encoders = std::make_shared<EncoderSupply>(std::string("openh264"), no_hardware);
    pump.emplace(std::move(in));
  }

  // Reads width and height at each call, so a test can change the screen size in mid-stream.
  void publish() {
    ++frame_number;
    CapturedFrame f;
    f.pixels = draw_test_pattern(width, height, frame_number);
    f.width = width;
    f.height = height;
    slot->publish(std::move(f));
  }

  // Passes with a fresh picture each until the channel holds one more unit
  // (or a unit was dropped on a full channel); false when none came.
  bool pass_until_unit(int max_passes = 40) {
    const std::size_t before = units->size();
    for (int i = 0; i < max_passes; ++i) {
      publish();
      // 40 ms is longer than a frame at 30 a second (33.3 ms), so a picture is due at each pass.
      // Forty passes cover at least 1.6 s.
      clock->advance(40ms);
      if (!pump->pass()) return false;
      if (units->size() != before) return true;
    }
    return false;
  }

  // try_recv takes the oldest unit, so the result is the new one only if the channel was empty
  // before. On failure the test is marked failed and an empty unit comes back, which is_keyframe
  // reports as false.
  EncodedUnit next_unit() {
    EXPECT_TRUE(pass_until_unit());
    auto u = units->try_recv();
    EXPECT_TRUE(u.has_value());
    return u ? std::move(*u) : EncodedUnit{};
  }
};

TEST_F(PumpFixture, StreamsFromTheFirstPictureStartingWithAKeyframe) {
  start();
  const auto first = next_unit();
  EXPECT_TRUE(is_keyframe(first.data));
  // One second divided by 30, cut to whole nanoseconds: the nominal frame time, as there is no
  // earlier unit to measure from.
  EXPECT_EQ(first.duration, std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(screen->borrow(), ScreenSize(320, 240));
  const auto q = quality->borrow();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->width, 320u);
  EXPECT_EQ(q->height, 240u);
  EXPECT_FALSE(keyframe->load());

  const auto second = next_unit();
  EXPECT_FALSE(is_keyframe(second.data));
  EXPECT_GE(second.duration, 1ms);
  EXPECT_LE(second.duration, 1s);
}

TEST_F(PumpFixture, WaitsForThePinAndThenStartsWithAKeyframe) {
  pin->store(false);
  start();
  const auto t0 = clock->now();
  publish();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pump->pass());
  EXPECT_EQ(units->size(), 0u);
  EXPECT_EQ(screen->borrow(), ScreenSize(0, 0));
  EXPECT_FALSE(quality->borrow().has_value());
  // Five passes of 50 ms each: without the PIN a pass sleeps instead of spinning, and neither the
  // picture nor the screen size gets out.
  EXPECT_EQ(clock->now() - t0, 250ms);

  pin->store(true);
  EXPECT_TRUE(is_keyframe(next_unit().data));
}

TEST_F(PumpFixture, KeyframeRequestWaitsForTheHoldOff) {
  start();
  ASSERT_TRUE(is_keyframe(next_unit().data));
  const auto keyframe_at = clock->now();
  keyframe->store(true);
  // Within the hold-off (at least 1 s) the request stays pending.
  while (clock->now() - keyframe_at < 900ms) {
    // The last round begins before 900 ms, which leaves it more than 100 ms before the hold-off
    // can end.
    EXPECT_FALSE(is_keyframe(next_unit().data));
    EXPECT_TRUE(keyframe->load());
  }
  bool served = false;
  // Stops at the first keyframe, so the clock read below still shows the time of that unit.
  for (int i = 0; i < 200 && !served; ++i) served = is_keyframe(next_unit().data);
  EXPECT_TRUE(served);
  EXPECT_GE(clock->now() - keyframe_at, 1s);
  EXPECT_FALSE(keyframe->load());
}

TEST_F(PumpFixture, UnitDroppedOnAFullChannelIsFollowedByAKeyframeDespiteTheHoldOff) {
  start();
  ASSERT_TRUE(pass_until_unit());
  const auto keyframe_at = clock->now();
  ASSERT_TRUE(pass_until_unit());
  ASSERT_TRUE(pass_until_unit());
  // Three units were made and none was read, which is exactly what the channel holds.
  ASSERT_EQ(units->size(), kUnitChannelCapacity);
  EXPECT_FALSE(keyframe->load());

  // The channel is full: the next unit is dropped and a keyframe is wanted.
  bool dropped = false;
  // pass_until_unit cannot be used here, because the size of a full channel does not change. The
  // keyframe flag turning true is the sign of the drop.
  for (int i = 0; i < 40 && !dropped; ++i) {
    publish();
    clock->advance(40ms);
    ASSERT_TRUE(pump->pass());
    dropped = keyframe->load();
  }
  ASSERT_TRUE(dropped);
  ASSERT_EQ(units->size(), kUnitChannelCapacity);
  // Emptied so that next_unit returns the unit made after the gap and not an older one.
  while (units->try_recv()) {
  }

  const auto after_gap = next_unit();
  EXPECT_LT(clock->now() - keyframe_at, 1s) << "the hold-off of the first keyframe still runs";
  // Frames after the gap could refer to the dropped one, which the receiver never got. A keyframe
  // refers to nothing earlier, and one is enough, so the unit after it is an ordinary one again.
  EXPECT_TRUE(is_keyframe(after_gap.data));
  EXPECT_FALSE(is_keyframe(next_unit().data));
}

TEST_F(PumpFixture, StaticScreenIsSentAgainAboutOnceASecond) {
  start();
  ASSERT_TRUE(pass_until_unit());
  units->try_recv();
  // No new picture and less than 1 s since the last unit: nothing.
  ASSERT_TRUE(pump->pass());
  EXPECT_EQ(units->size(), 0u);
  // Nothing is published after this, so the unit has to come from the picture the pump already
  // took.
  clock->advance(1s);
  ASSERT_TRUE(pump->pass());
  auto u = units->try_recv();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->duration, 1s);
}

TEST_F(PumpFixture, ScaledDownOnASlowLinkAndReopenedOnANewScreenSize) {
  width = 1280;
  height = 720;
  link->store(300'000);
  start();
  next_unit();
  auto q = quality->borrow();
  ASSERT_TRUE(q.has_value());
  EXPECT_GT(q->step, 0u);
  EXPECT_LT(q->width, 1280u);
  // 255,000 is 85 percent of the link estimate of 300,000.
  EXPECT_LE(q->bitrate, 255'000u);

  width = 640;
  height = 480;
  const auto u = next_unit();
  // The new size needs a new encoder, whose stream begins with a keyframe even though the first
  // one was sent only moments ago.
  EXPECT_TRUE(is_keyframe(u.data));
  EXPECT_EQ(screen->borrow(), ScreenSize(640, 480));
}

TEST_F(PumpFixture, EncodesEachPictureWhenItIsTakenAndKeepsToTheFrameRate) {
  // 640 x 480 at 300 kbps: 23 frames a second, from a capture of 30.
  width = 640;
  height = 480;
  link->store(300'000);
  start();
  const auto capture_interval = std::chrono::nanoseconds(33'333'333);
  const auto first = clock->now();
  int units_late = 0;
  for (int i = 0; i < 90; ++i) {
    // Each due time is counted from the start, so time slept by the pump does not shift the later
    // pictures. Picture 30 is due at 999,999,990 ns, about one second in.
    const auto captured = first + i * capture_interval;
    if (clock->now() < captured) clock->advance(captured - clock->now());
    publish();
    const auto taken = clock->now();
    ASSERT_TRUE(pump->pass());
    if (!units->try_recv()) continue;
    // A unit leaves in the pass that took its picture, without a sleep
    // that lets the picture age in the slot.
    EXPECT_EQ(clock->now() - taken, std::chrono::nanoseconds(0)) << "picture " << i;
    // The first 30 pictures, about a second, are left out so the rate can settle. The other 60
    // cover two seconds.
    if (i >= 30) ++units_late;
  }
  auto q = quality->borrow();
  ASSERT_TRUE(q.has_value());
  // If the chosen rate were close to the capture's 30, the count below could not tell the two
  // apart.
  ASSERT_LT(q->fps, 29.0f);
  // Over the last two seconds, the frame rate of the ladder (one either way
  // for where the window's edges fall), not the capture's.
  EXPECT_GE(units_late, static_cast<int>(2 * q->fps) - 1);
  // At 23 frames a second the count may be 45 to 47; encoding each captured picture would give
  // about 60.
  EXPECT_LE(units_late, static_cast<int>(2 * q->fps) + 1);
}

TEST_F(PumpFixture, EndsOnStopOrWhenTheWriterIsGone) {
  start();
  ASSERT_TRUE(pass_until_unit());
  stop->store(true);
  EXPECT_FALSE(pump->pass());

  // Cleared so that the next false can only come from the missing receiver.
  stop->store(false);
  start();
  units.reset();
  EXPECT_FALSE(pump->pass());
}

}  // namespace
}  // namespace tolvexan::host
