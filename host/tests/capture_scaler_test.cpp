#include <gtest/gtest.h>

#include "host/capture/scaler.hpp"

using tolvexan::host::CapturedFrame;

namespace {
CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                    std::uint8_t a) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.sequence = 9;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) f.pixels.insert(f.pixels.end(), {b, g, r, a});
  return f;
}
}  // namespace

TEST(ScaleFrame, SameSizeGivesNothingOtherSizesKeepTheSequence) {
  tolvexan::host::FrameScaler scaler;
  const auto f = solid(64, 32, 10, 20, 30, 255);
  auto same = tolvexan::host::scale_frame(scaler, f, 64, 32);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());

  auto half = tolvexan::host::scale_frame(scaler, f, 32, 16);
  ASSERT_TRUE(half.ok() && half->has_value());
  EXPECT_EQ((*half)->sequence, 9u);
  EXPECT_EQ((*half)->pixels, solid(32, 16, 10, 20, 30, 255).pixels);

  CapturedFrame broken = f;
  broken.pixels.resize(10);
  EXPECT_FALSE(tolvexan::host::scale_frame(scaler, broken, 32, 16).ok());
}

TEST(ScaleFrame, TransparentPixelsDoNotDarkenTheirNeighbours) {
  // Left half opaque red, right half transparent black: the averaged column
  // between them stays red (colour weighted by alpha), at about half alpha.
  CapturedFrame f = solid(4, 2, 0, 0, 200, 255);
  for (int i : {2, 3, 6, 7}) {
    for (int c = 0; c < 4; ++c) f.pixels[std::size_t(i) * 4 + c] = 0;
  }
  tolvexan::host::FrameScaler scaler;
  auto out = tolvexan::host::scale_frame(scaler, f, 2, 2);
  ASSERT_TRUE(out.ok() && out->has_value());
  EXPECT_NEAR((*out)->pixels[2], 200, 2);
  EXPECT_NEAR((*out)->pixels[4 + 2], 0, 2);
}

TEST(CappedFrameSize, WidthCapAt1920) {
  using tolvexan::host::capped_frame_size;
  EXPECT_EQ(capped_frame_size(2560, 1440), std::make_pair(1920u, 1080u));
  EXPECT_EQ(capped_frame_size(3840, 1600), std::make_pair(1920u, 800u));
  EXPECT_EQ(capped_frame_size(2562, 1440), std::make_pair(1920u, 1078u));
  EXPECT_EQ(capped_frame_size(1920, 1200), std::make_pair(1920u, 1200u));
  EXPECT_EQ(capped_frame_size(1922, 1080).first, 1920u);
}
