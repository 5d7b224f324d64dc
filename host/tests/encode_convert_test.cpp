/*
 * Tests the conversion of BGRA pictures to planar I420, where a full-size Y plane is followed by
 * quarter-size U and V planes. Fixed colours and one hand-worked average pin the exact integer
 * results. Random pictures then hold the other kernels to the scalar one byte for byte, so a
 * change to the scalar arithmetic must be made in every kernel.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/encode_convert.hpp"

using tolvexan::host::ConvertKernel;

namespace {
// Makes a picture of one colour, four bytes per pixel in the order blue, green, red, alpha.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}
}  // namespace

TEST(ConvertBgraToI420, GoldenColoursOnEveryKernel) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  };
  // For red, V is (112 x 255 >> 8) + 128 = 111 + 128 = 239; rounding would give 240.
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},  // white
      {0, 0, 0, 16, 128, 128},         // black
      {0, 0, 255, 81, 90, 239},        // red: truncating, not rounding
  };
  // 66 wide: vector bodies and a scalar tail on every kernel.
  const std::uint32_t w = 66, h = 4;
  for (auto kernel : tolvexan::host::available_convert_kernels()) {
    for (const auto& c : cases) {
      const auto px = solid(w, h, c.b, c.g, c.r);
      std::vector<std::uint8_t> out(w * h * 3 / 2);
      tolvexan::host::convert_bgra_to_i420_with(kernel, px.data(), w, h, out.data());
      SCOPED_TRACE(tolvexan::host::convert_kernel_name(kernel));
      // With 66 x 4 pixels, Y fills bytes 0 to 263, U 264 to 329 and V 330 to 395.
      for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << i;
      for (std::size_t i = w * h; i < w * h * 5 / 4; ++i) ASSERT_EQ(out[i], c.u) << i;
      for (std::size_t i = w * h * 5 / 4; i < out.size(); ++i) ASSERT_EQ(out[i], c.v) << i;
    }
  }
}

TEST(ConvertBgraToI420, ChromaMeanRoundsHalvesUp) {
  // Two black and two white pixels average to 128 (127.5 rounded up).
  std::vector<std::uint8_t> px = {0, 0, 0, 255, 255, 255, 255, 255,
                                  255, 255, 255, 255, 0, 0, 0, 255};
  std::vector<std::uint8_t> out(6);
  tolvexan::host::convert_bgra_to_i420_with(ConvertKernel::scalar, px.data(), 2, 2, out.data());
  // With 128 per channel: U = ((112 - 38 - 74) * 128 >> 8) + 128 = 128, V alike.
  EXPECT_EQ(out[4], 128);
  EXPECT_EQ(out[5], 128);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[1], 235);
}

TEST(ConvertBgraToI420, VectorKernelsEqualTheScalarReference) {
  // The fixed seed gives the same pictures on every run, so a mismatch can be reproduced.
  std::mt19937 rng(12345);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {2, 2}, {14, 6}, {16, 2}, {34, 4}, {62, 10}, {64, 64}, {100, 4}, {1282, 8}, {1920, 16}};
  for (auto [w, h] : sizes) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    // Extremes too: runs of 0 and 255 bytes stress the signed shifts.
    for (std::size_t i = 0; i < px.size() / 3; ++i) px[i] = (rng() & 1) ? 255 : 0;
    std::vector<std::uint8_t> reference(std::size_t{w} * h * 3 / 2);
    tolvexan::host::convert_bgra_to_i420_with(ConvertKernel::scalar, px.data(), w, h,
                                              reference.data());
    for (auto kernel : tolvexan::host::available_convert_kernels()) {
      // Filled with a pattern beforehand, so a byte that a kernel fails to write is likely to show
      // up as a difference.
      std::vector<std::uint8_t> out(reference.size(), 0xAA);
      tolvexan::host::convert_bgra_to_i420_with(kernel, px.data(), w, h, out.data());
      EXPECT_EQ(out, reference) << tolvexan::host::convert_kernel_name(kernel) << " " << w << "x"
                                << h;
    }
    std::vector<std::uint8_t> dispatched(reference.size());
    // The entry point without a kernel argument chooses one itself, and its output must match
    // whichever it picks.
    tolvexan::host::convert_bgra_to_i420(px.data(), w, h, dispatched.data());
    EXPECT_EQ(dispatched, reference);
  }
}
