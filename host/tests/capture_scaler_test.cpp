#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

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
  // Left half opaque red, right half transparent black: both output columns
  // stay red (colour weighted by alpha); the right one reaches a quarter
  // weight into the red half, so it keeps a faint alpha.
  CapturedFrame f = solid(4, 2, 0, 0, 200, 255);
  for (int i : {2, 3, 6, 7}) {
    for (int c = 0; c < 4; ++c) f.pixels[std::size_t(i) * 4 + c] = 0;
  }
  tolvexan::host::FrameScaler scaler;
  auto out = tolvexan::host::scale_frame(scaler, f, 2, 2);
  ASSERT_TRUE(out.ok() && out->has_value());
  EXPECT_NEAR((*out)->pixels[2], 200, 2);
  EXPECT_NEAR((*out)->pixels[3], 219, 2);
  EXPECT_NEAR((*out)->pixels[4 + 2], 200, 8);  // colour divided by a low alpha keeps less precision
  EXPECT_NEAR((*out)->pixels[4 + 1], 0, 2);
  EXPECT_NEAR((*out)->pixels[4 + 3], 36, 2);
}

// Grey opaque pictures of one row or one column through the triangle
// filter: a reduction widens the kernel by its factor (a box would give 50
// and 227 in the first row), an enlargement interpolates between neighbours.
TEST(ScaleFrame, TriangleFilterByTable) {
  struct Case {
    std::uint32_t w, h, dw, dh;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {4, 1, 2, 1, {0, 100, 200, 255}, {71, 209}},
      {1, 4, 1, 2, {0, 100, 200, 255}, {71, 209}},
      {6, 1, 2, 1, {0, 0, 0, 255, 255, 255}, {32, 223}},
      {2, 1, 4, 1, {0, 200}, {0, 50, 150, 200}},
      {3, 1, 3, 1, {9, 99, 199}, {9, 99, 199}},
      {2, 2, 1, 1, {0, 100, 200, 100}, {100}},
  };
  tolvexan::host::FrameScaler scaler;  // one scaler for all: its weights follow each size
  for (const auto& c : cases) {
    std::vector<std::uint8_t> in;
    for (auto v : c.in) in.insert(in.end(), {v, v, v, 255});
    std::vector<std::uint8_t> out(std::size_t{c.dw} * c.dh * 4, 0);
    ASSERT_TRUE(scaler.resize(in.data(), c.w, c.h, out.data(), c.dw, c.dh).ok());
    std::vector<std::uint8_t> grey;
    for (std::size_t i = 0; i < out.size(); i += 4) {
      EXPECT_EQ(out[i], out[i + 1]);
      EXPECT_EQ(out[i], out[i + 2]);
      EXPECT_EQ(out[i + 3], 255);
      grey.push_back(out[i]);
    }
    EXPECT_EQ(grey, c.out) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh;
  }
}

// A large picture with a single transparent pixel still goes through the
// alpha weighting: its colour does not bleed into its opaque neighbours.
TEST(ScaleFrame, OneTransparentPixelInALargePictureIsWeighted) {
  CapturedFrame f = solid(64, 64, 0, 0, 0, 255);
  const std::size_t at = (std::size_t{40} * 64 + 40) * 4;
  for (int c = 0; c < 4; ++c) f.pixels[at + c] = c == 3 ? 0 : 255;
  tolvexan::host::FrameScaler scaler;
  auto out = tolvexan::host::scale_frame(scaler, f, 32, 32);
  ASSERT_TRUE(out.ok() && out->has_value());
  const std::size_t near = (std::size_t{20} * 32 + 20) * 4;
  EXPECT_LE((*out)->pixels[near], 2);
  EXPECT_LT((*out)->pixels[near + 3], 255);
}

// Every channel on its own, with odd and even tap counts: the filter against
// a plain two-pass sum over the same weights, byte for byte.
TEST(ScaleFrame, ColourPicturesMatchThePlainTwoPassSum) {
  using tolvexan::host::FrameScaler;
  const auto round_byte = [](std::int64_t acc) {
    const std::int64_t v = (acc + (1 << (FrameScaler::kWeightBits - 1))) >> FrameScaler::kWeightBits;
    return static_cast<std::uint8_t>(std::min<std::int64_t>(v, 255));
  };
  std::uint32_t seed = 12345;
  FrameScaler scaler;
  for (auto [w, h, dw, dh] : {std::array<std::uint32_t, 4>{64, 9, 48, 7}, {61, 5, 19, 3}, {13, 4, 31, 9},
                              {1920, 4, 1440, 3}, {1920, 3, 960, 2}, {50, 3, 20, 2}, {7, 7, 7, 7}}) {
    std::vector<std::uint8_t> in(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < in.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      in[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed >> 16);
    }
    FrameScaler::Axis hx, vy;
    FrameScaler::triangle_weights(hx, w, dw);
    FrameScaler::triangle_weights(vy, h, dh);
    std::vector<std::uint8_t> rows(std::size_t{dw} * h * 4), want(std::size_t{dw} * dh * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < dw; ++x)
        for (int c = 0; c < 4; ++c) {
          std::int64_t acc = 0;
          for (auto k = hx.offset[x]; k < hx.offset[x + 1]; ++k)
            acc += std::int64_t{hx.weights[k]} * in[(std::size_t{y} * w + hx.first[x] + (k - hx.offset[x])) * 4 + c];
          rows[(std::size_t{y} * dw + x) * 4 + c] = round_byte(acc);
        }
    for (std::uint32_t y = 0; y < dh; ++y)
      for (std::size_t i = 0; i < std::size_t{dw} * 4; ++i) {
        std::int64_t acc = 0;
        for (auto k = vy.offset[y]; k < vy.offset[y + 1]; ++k)
          acc += std::int64_t{vy.weights[k]} * rows[(std::size_t{vy.first[y]} + (k - vy.offset[y])) * dw * 4 + i];
        want[std::size_t{y} * dw * 4 + i] = round_byte(acc);
      }
    std::vector<std::uint8_t> out(want.size(), 0);
    ASSERT_TRUE(scaler.resize(in.data(), w, h, out.data(), dw, dh).ok());
    EXPECT_EQ(out, want) << w << "x" << h << " to " << dw << "x" << dh;
  }
}

TEST(ScaleFrame, WeightsCoverTheSourceAndSumToOne) {
  tolvexan::host::FrameScaler::Axis axis;
  for (auto [from, to] : {std::pair{1920u, 1440u}, {1920u, 960u}, {2560u, 1920u}, {7u, 3u}, {3u, 7u}, {5u, 1u}}) {
    tolvexan::host::FrameScaler::triangle_weights(axis, from, to);
    ASSERT_EQ(axis.first.size(), to);
    for (std::uint32_t x = 0; x < to; ++x) {
      std::int32_t sum = 0;
      for (auto k = axis.offset[x]; k < axis.offset[x + 1]; ++k) {
        EXPECT_GE(axis.weights[k], 0);
        sum += axis.weights[k];
      }
      EXPECT_EQ(sum, 1 << tolvexan::host::FrameScaler::kWeightBits) << from << " to " << to << " at " << x;
      EXPECT_LE(axis.first[x] + (axis.offset[x + 1] - axis.offset[x]), from);
    }
  }
}

// Every vector kernel against the scalar one, byte for byte: shrinking and
// growing, odd widths and heights, sources narrower than the filter window
// (or than the 512-bit pass's 16 pixels, or just as wide), filters too wide
// for its window, windows taller than the vector column pass takes, widths
// that leave a tail after the last full vector (shorter and longer than
// half of it), and a picture with transparent pixels.
TEST(ScaleFrame, EveryKernelGivesTheScalarBytes) {
  using tolvexan::host::FrameScaler;
  using tolvexan::host::ScaleKernel;
  const std::vector<std::array<std::uint32_t, 4>> sizes = {
      {1920, 1080, 1440, 810}, {1920, 1080, 960, 540}, {2562, 37, 1920, 27}, {1001, 31, 997, 29},
      {333, 77, 101, 23},      {7, 5, 3, 2},           {3, 9, 1, 4},         {5, 3, 17, 11},
      {64, 64, 63, 65},        {2, 2, 1, 1},           {1, 1, 6, 5},         {641, 401, 7, 3},
      {4, 300, 3, 7},          {9, 2, 8, 2},           {37, 19, 37, 18},     {129, 13, 33, 5},
      {16, 5, 13, 3},          {15, 4, 11, 3},         {1283, 9, 963, 7},    {47, 6, 23, 5},
      {16, 3, 2, 2}};
  std::uint32_t seed = 777;
  for (const bool transparent : {false, true}) {
    for (auto [w, h, dw, dh] : sizes) {
      std::vector<std::uint8_t> in(std::size_t{w} * h * 4);
      for (std::size_t i = 0; i < in.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        in[i] = static_cast<std::uint8_t>(seed >> 16);
        if (i % 4 == 3 && !(transparent && (seed >> 8) % 5 == 0)) in[i] = 255;
      }
      std::vector<std::uint8_t> want(std::size_t{dw} * dh * 4, 0);
      FrameScaler scalar(ScaleKernel::scalar);
      ASSERT_TRUE(scalar.resize(in.data(), w, h, want.data(), dw, dh).ok());
      for (auto kernel : tolvexan::host::available_scale_kernels()) {
        FrameScaler scaler(kernel);
        // Twice through the same scaler: the kept weights and rows serve a
        // second picture as they did the first.
        for (int pass = 0; pass < 2; ++pass) {
          std::vector<std::uint8_t> out(want.size(), 0);
          ASSERT_TRUE(scaler.resize(in.data(), w, h, out.data(), dw, dh).ok());
          ASSERT_EQ(out, want) << tolvexan::host::scale_kernel_name(kernel) << " " << w << "x" << h << " to "
                               << dw << "x" << dh << (transparent ? " transparent" : "") << " pass " << pass;
        }
      }
    }
  }
}

TEST(CappedFrameSize, WidthCapAt1920) {
  using tolvexan::host::capped_frame_size;
  EXPECT_EQ(capped_frame_size(2560, 1440), std::make_pair(1920u, 1080u));
  EXPECT_EQ(capped_frame_size(3840, 1600), std::make_pair(1920u, 800u));
  EXPECT_EQ(capped_frame_size(2562, 1440), std::make_pair(1920u, 1078u));
  EXPECT_EQ(capped_frame_size(1920, 1200), std::make_pair(1920u, 1200u));
  EXPECT_EQ(capped_frame_size(1922, 1080).first, 1920u);
}
