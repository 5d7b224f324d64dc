/*
 * Checks the synthetic source, from its drawing functions up to a running capture. The picture
 * tests read pixels just inside and just outside the edges of each drawn part, so a shift by one
 * column or row shows. The capture test takes frames from a shared FrameSlot by sequence number,
 * then checks that nothing new arrives once the capture object is gone. The last test covers the
 * text form of a picture size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "host/capture/synthetic.hpp"

using namespace std::chrono_literals;
using tolvexan::host::draw_test_pattern;

namespace {
struct Px {
  // In the byte order of the picture, blue first, so a colour here reads backwards from the usual
  // RGB.
  int b, g, r, a;
  bool operator==(const Px&) const = default;
};
Px at(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, 4 bytes to a pixel. The multiplication is done in
  // size_t so that a large picture can't overflow 32 bits.
  const std::uint8_t* q = &p[(std::size_t{y} * w + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kDark{16, 16, 16, 255};
}  // namespace

TEST(TestPattern, StripStripeAndBars) {
  const auto p = draw_test_pattern(1280, 720, 1);
  EXPECT_EQ(at(p, 1280, 0, 0), kDark);
  EXPECT_EQ(at(p, 1280, 1239, 15), kDark);
  EXPECT_EQ(at(p, 1280, 1240, 0), kWhite);
  EXPECT_EQ(at(p, 1280, 1279, 15), kWhite);
  // Stripe at columns 3 to 13, bars starting at 0, 183, 366, ... 1098.
  EXPECT_EQ(at(p, 1280, 2, 16), (Px{192, 192, 192, 255}));
  EXPECT_EQ(at(p, 1280, 3, 16), kWhite);
  EXPECT_EQ(at(p, 1280, 13, 719), kWhite);
  EXPECT_EQ(at(p, 1280, 14, 100), (Px{192, 192, 192, 255}));
  // Column x belongs to bar x * 7 / 1280, rounded down: 182 * 7 = 1274 is still bar 0, and 183 * 7
  // = 1281 is bar 1.
  const std::uint32_t starts[] = {0, 183, 366, 549, 732, 915, 1098};
  const Px bars[] = {{192, 192, 192, 255}, {0, 192, 192, 255}, {192, 192, 0, 255}, {0, 192, 0, 255},
                     {192, 0, 192, 255},   {0, 0, 192, 255},   {192, 0, 0, 255}};
  for (int b = 1; b < 7; ++b) {
    EXPECT_EQ(at(p, 1280, starts[b], 400), bars[b]) << b;
    EXPECT_EQ(at(p, 1280, starts[b] - 1, 400), bars[b - 1]) << b;
  }
  // Frame 160: offset 0, columns 0 to 5 only; frame 161 back at 3 to 13.
  const auto q = draw_test_pattern(1280, 720, 160);
  EXPECT_EQ(at(q, 1280, 5, 16), kWhite);
  EXPECT_EQ(at(q, 1280, 6, 16), (Px{192, 192, 192, 255}));
  EXPECT_EQ(at(q, 1280, 1279, 16), (Px{192, 0, 0, 255}));
  const auto r = draw_test_pattern(1280, 720, 161);
  // Skips the top 16 rows, where the strip differs with the frame number. Below them frames 1 and
  // 161 must match byte for byte.
  EXPECT_TRUE(std::equal(r.begin() + 1280 * 4 * 16, r.end(), p.begin() + 1280 * 4 * 16));
}

TEST(TestPattern, BusyNoiseField) {
  auto p = draw_test_pattern(1280, 720, 1);
  const auto plain = p;
  tolvexan::host::draw_busy_noise(p.data(), 1280, 720, 1);
  // Noise comes in blocks of 16 by 16 pixels, so the first block's two opposite corners share one
  // colour and column 336 starts another.
  EXPECT_EQ(at(p, 1280, 320, 176), (Px{173, 77, 243, 255}));
  EXPECT_EQ(at(p, 1280, 335, 191), (Px{173, 77, 243, 255}));
  EXPECT_NE(at(p, 1280, 336, 176), (Px{173, 77, 243, 255}));
  // The field spans columns 320 to 959 and rows 176 to 539, nothing outside.
  EXPECT_EQ(at(p, 1280, 319, 300), at(plain, 1280, 319, 300));
  EXPECT_EQ(at(p, 1280, 960, 300), at(plain, 1280, 960, 300));
  EXPECT_EQ(at(p, 1280, 500, 175), at(plain, 1280, 500, 175));
  EXPECT_EQ(at(p, 1280, 500, 540), at(plain, 1280, 500, 540));
  // The last row of blocks (rows 528 to 539) is one block.
  EXPECT_EQ(at(p, 1280, 944, 528), at(p, 1280, 959, 539));
  std::vector<std::uint8_t> flat(64 * 1 * 4, 7);
  tolvexan::host::draw_busy_noise(flat.data(), 64, 1, 1);  // y1 <= y0: nothing
  EXPECT_EQ(flat, std::vector<std::uint8_t>(64 * 4, 7));
}

TEST(SyntheticCapture, PublishesNumberedFramesUntilStopped) {
  // The interval is cut to whole nanoseconds, and a rate of 0 gives one second instead of a
  // division by zero.
  EXPECT_EQ(tolvexan::host::synthetic_frame_interval(30), 33'333'333ns);
  EXPECT_EQ(tolvexan::host::synthetic_frame_interval(0), 1s);
  auto slot = std::make_shared<tolvexan::host::FrameSlot>();
  {
    // The odd size 65x33 is rounded down to the even 64x32.
    auto capture = tolvexan::host::SyntheticCapture::start(slot, 65, 33, 200, false);
    ASSERT_TRUE(capture.ok());
    auto first = slot->take_newer(0, 10s);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 64u);
    EXPECT_EQ(first->height, 32u);
    auto later = slot->take_newer(first->sequence, 10s);
    ASSERT_NE(later, nullptr);
    EXPECT_GT(later->sequence, first->sequence);
  }
  const auto stopped_at = slot->last_sequence();
  // At 200 frames a second a frame is due every 5 ms, so 30 ms of silence shows that the capture
  // has stopped.
  EXPECT_EQ(slot->take_newer(stopped_at, 30ms), nullptr);
}

TEST(TestPattern, SizeFromText) {
  using tolvexan::host::parse_test_pattern_size;
  using tolvexan::host::PatternSize;
  struct Case {
    const char* text;
    std::optional<PatternSize> want;
  };
  const Case cases[] = {
      {"1920x1080", PatternSize{1920, 1080}},
      {"16x8192", PatternSize{16, 8192}},
      {"1280X720", std::nullopt},   // only a small x
      {"15x720", std::nullopt},     // below the smallest side
      {"1920x8193", std::nullopt},  // above the largest
      {"99999999999x1", std::nullopt},
      {"1920x", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x1080x1", std::nullopt},
      {" 1920x1080", std::nullopt},
      {"-1920x1080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_test_pattern_size(c.text), c.want) << c.text;
}
