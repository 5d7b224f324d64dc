/*
 * Checks the path of a captured picture from raw pixels to its reader, and the listing of
 * monitors. The copy tests crop sources to even sizes and probe the bounds of the source buffer.
 * The slot tests publish frames and read them back by sequence number; each publish raises that
 * number, so the order of calls decides the expected values. The monitor tests feed fixed
 * rectangles through the sorting, naming and numbering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "host/capture/frame.hpp"
#include "host/capture/monitor.hpp"
#include "host/capture/slot.hpp"

using namespace std::chrono_literals;
using tolvexan::host::CapturedFrame;
using tolvexan::host::FrameSlot;
using tolvexan::host::SharedFrame;

namespace {
// Four bytes a pixel; the width is widened to size_t first so that the product is not computed in
// 32 bits.
CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, std::uint64_t sequence = 0) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.sequence = sequence;
  f.pixels.assign(std::size_t{w} * h * 4, 0x80);
  return f;
}
}  // namespace

TEST(CopyBgraEven, DropsOddColumnAndRow) {
  std::vector<std::uint8_t> src(3 * 3 * 4);
  // Each byte holds its own index, so an expected value is the source offset it was copied from.
  // Output byte 15 is byte 7 of the second row: 12 + 7 = 19.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  auto f = tolvexan::host::copy_bgra_even(src.data(), src.size(), 3, 3, 12, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->width, 2u);
  EXPECT_EQ(f->height, 2u);
  ASSERT_EQ(f->pixels.size(), 16u);
  EXPECT_EQ(f->pixels[0], 0);
  EXPECT_EQ(f->pixels[7], 7);
  EXPECT_EQ(f->pixels[8], 12);  // second row starts at the pitch
  EXPECT_EQ(f->pixels[15], 19);
}

TEST(CopyBgraEven, RefusesTooSmallOrShortSources) {
  std::vector<std::uint8_t> src(64 * 64 * 4);
  using tolvexan::host::copy_bgra_even;
  // A width of 1 rounds down to 0, which leaves no picture.
  EXPECT_FALSE(copy_bgra_even(src.data(), src.size(), 1, 5, 4, 0));
  EXPECT_FALSE(copy_bgra_even(src.data(), src.size(), 4, 4, 15, 0));       // pitch < width x 4
  // The last row needs only its pixels, not a whole pitch: 3 x 20 + 16 = 76 bytes are enough and
  // 75 are not.
  const std::size_t need = 4 * 4 + 20 * 3;
  EXPECT_TRUE(copy_bgra_even(src.data(), need, 4, 4, 20, 0));
  EXPECT_FALSE(copy_bgra_even(src.data(), need - 1, 4, 4, 20, 0));
  // Three rows of this pitch exceed 64 bits, so the size check has to cope with overflow.
  EXPECT_FALSE(copy_bgra_even(src.data(), src.size(), 4, 4, UINT64_MAX / 2, 0));
}

TEST(FrameSlot, StampsSequencesAndKeepsOnlyTheNewest) {
  FrameSlot slot;
  EXPECT_EQ(slot.latest(), nullptr);
  // The frame brings 7, but the slot puts its own count in its place, starting at 1.
  slot.publish(frame_of(2, 2, 7));
  auto first = slot.take_newer(0, 0ms);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->sequence, 1u);

  slot.publish(frame_of(4, 2));
  // Replaces the frame numbered 2 before anyone read it; the reader goes straight from 1 to 3.
  slot.publish(frame_of(6, 2));
  auto next = slot.take_newer(first->sequence, 0ms);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->sequence, 3u);
  EXPECT_EQ(next->width, 6u);
  EXPECT_EQ(slot.take_newer(next->sequence, 0ms), nullptr);
  // Taking a frame does not remove it from the slot.
  EXPECT_EQ(slot.latest(), next);
}

TEST(FrameSlot, TakeNewerTimesOutOrWakesOnPublish) {
  FrameSlot slot;
  slot.publish(frame_of(2, 2));
  const auto start = std::chrono::steady_clock::now();
  // Frame 1 is not newer than 1, so the whole timeout passes.
  EXPECT_EQ(slot.take_newer(1, 50ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread publisher([&] { slot.publish(frame_of(2, 2)); });
  // Returns as soon as the frame is there; the long timeout is only a bound.
  auto got = slot.take_newer(1, 10s);
  // Joined before the ASSERT, which would leave the test on failure and destroy a thread still
  // joinable, ending the process.
  publisher.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sequence, 2u);
}

TEST(FrameSlot, SparePixelsComeFromFramesNoOneHolds) {
  FrameSlot slot;
  auto pixels = slot.spare_pixels(16);
  ASSERT_EQ(pixels.size(), 16u);
  CapturedFrame first = frame_of(2, 2);
  first.pixels = std::move(pixels);
  // Moving a vector keeps its storage, so this address identifies the buffer through publishing
  // and reuse.
  const std::uint8_t* buffer = first.pixels.data();
  slot.publish(std::move(first));

  SharedFrame held = slot.latest();
  slot.publish(frame_of(2, 2));  // the slot lets the first go, but it is still held
  EXPECT_NE(slot.spare_pixels(16).data(), buffer);
  // Drops the last reference, which makes the buffer available to the slot again.
  held.reset();
  auto again = slot.spare_pixels(16);
  EXPECT_EQ(again.data(), buffer);
  EXPECT_EQ(again.size(), 16u);

  // A frame that outlives its slot is released all the same.
  auto slot2 = std::make_unique<FrameSlot>();
  (void)slot2->spare_pixels(16);
  slot2->publish(frame_of(2, 2));
  SharedFrame outliving = slot2->latest();
  // The slot goes first, so releasing the frame afterwards must not depend on it.
  slot2.reset();
  outliving.reset();

  // Of another size (the screen changed): a buffer of the size asked for.
  slot.publish(frame_of(4, 2));
  // The frames let go by now have 16 and 32 bytes, neither of them the 64 asked for.
  slot.publish(frame_of(4, 2));
  EXPECT_EQ(slot.spare_pixels(64).size(), 64u);
}

namespace {
class FixedMonitors : public tolvexan::host::MonitorEnumerator {
 public:
  std::vector<tolvexan::host::RawMonitor> list;
  std::vector<tolvexan::host::RawMonitor> raw_monitors() override { return list; }
};
}  // namespace

TEST(Monitors, PrimaryFirstThenLeftThenTop) {
  using tolvexan::host::raw_monitor;
  FixedMonitors m;
  // The numbers are left, top, right and bottom edges, while MonitorInfo holds a width and height:
  // -1920 to 0 becomes 1920 wide.
  m.list = {raw_monitor("\\\\.\\DISPLAY3", 1920, 0, 3840, 1080, false, 0),
            raw_monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 1),
            raw_monitor("\\\\.\\DISPLAY2", -1920, 0, 0, 1080, false, 2),
            raw_monitor("other", 1920, -1080, 3840, 0, false, 3)};
  auto sorted = tolvexan::host::enumerate_monitors(m);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0], (tolvexan::host::MonitorInfo{"Main display", 1, 0, 0, 1920, 1080, true}));
  EXPECT_EQ(sorted[1], (tolvexan::host::MonitorInfo{"Display 2", 2, -1920, 0, 1920, 1080, false}));
  // Same left edge: the smaller top first; a name without a number gets its position.
  EXPECT_EQ(sorted[2], (tolvexan::host::MonitorInfo{"Display 3", 4, 1920, -1080, 1920, 1080, false}));
  // Names follow the sorted place and ids the device number, so DISPLAY3, sorted last, is "Display
  // 4" with id 3.
  EXPECT_EQ(sorted[3].name, "Display 4");
  EXPECT_EQ(sorted[3].id, 3u);

  m.list.clear();
  EXPECT_TRUE(tolvexan::host::enumerate_monitors(m).empty());
}

TEST(Monitors, DeviceNumbersAndClampedSizes) {
  using tolvexan::proto::display_device_number;
  EXPECT_EQ(display_device_number("\\\\.\\DISPLAY12"), 12u);
  // The explicit length keeps the two trailing NULs in the view; they must be ignored.
  EXPECT_EQ(display_device_number(std::string_view("\\\\.\\DISPLAY5\0\0", 14)), 5u);
  EXPECT_EQ(display_device_number("\\\\.\\DISPLAY\\\\.\\DISPLAY+7"), 7u);
  EXPECT_EQ(display_device_number("\\\\.\\DISPLAY"), std::nullopt);
  EXPECT_EQ(display_device_number("\\\\.\\DISPLAY1x"), std::nullopt);
  // 2^32, one more than 32 bits hold: no number rather than a wrapped 0.
  EXPECT_EQ(display_device_number("\\\\.\\DISPLAY4294967296"), std::nullopt);
  auto sorted = tolvexan::host::sort_monitors(
      {tolvexan::host::raw_monitor("x", 10, 10, 5, 5, true, 0)});
  // The right edge lies left of the left one; 5 - 10 must give 0, not a huge unsigned width.
  EXPECT_EQ(sorted[0].width, 0u);
  EXPECT_EQ(sorted[0].height, 0u);
  EXPECT_EQ(sorted[0].id, 1u);
}
