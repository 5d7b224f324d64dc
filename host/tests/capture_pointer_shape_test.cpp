/*
 * Draws small hand-made pointer shapes onto plain grey pictures and compares single channels with
 * values worked out by hand. Together the tests cover the monochrome, colour and masked colour
 * kinds, clipping at the picture's edges, and shape data that ends too early. The alpha bytes of
 * the picture carry a marker, which shows whether drawing leaves them alone.
 */
#include "host/capture/pointer_shape.hpp"

#include <gtest/gtest.h>

namespace tolvexan::host {
namespace {

std::vector<std::uint8_t> grey_picture(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4, v);
  for (std::size_t i = 3; i < p.size(); i += 4) p[i] = 77;  // alpha marker, never touched
  return p;
}

// Points at the pixel's four bytes: 0 to 2 are colour, 3 is alpha. The width must be the one the
// picture was made with, or the row offset is wrong.
const std::uint8_t* at(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  return &p[(std::size_t{y} * w + x) * 4];
}

TEST(PointerShape, MonochromeFollowsTheAndXorTable) {
  // 4 x 1 pixels: AND 1,1,0,0 and XOR 1,0,1,0 -> invert, keep, white, black.
  PointerShape shape{PointerShape::monochrome, 4, 2, 1, 0, 0, {0b1100'0000, 0b1010'0000}};
  auto pic = grey_picture(6, 2, 0x40);
  draw_pointer_shape(pic.data(), 6, 2, shape, 1, 1);
  // The shape starts at x = 1, so its first pixel lands here: 0x40 ^ 0xff = 0xbf.
  EXPECT_EQ(at(pic, 6, 1, 1)[0], 0xbf);
  EXPECT_EQ(at(pic, 6, 2, 1)[1], 0x40);
  EXPECT_EQ(at(pic, 6, 3, 1)[2], 0xff);
  EXPECT_EQ(at(pic, 6, 4, 1)[0], 0x00);
  EXPECT_EQ(at(pic, 6, 1, 0)[0], 0x40);  // outside the shape
  for (std::uint32_t x = 0; x < 6; ++x) EXPECT_EQ(at(pic, 6, x, 1)[3], 77);
}

TEST(PointerShape, MonochromeMaskBeyondTheBufferReadsAsZero) {
  // One row drawn; the XOR byte lies beyond the buffer and reads as 0.
  PointerShape shape{PointerShape::monochrome, 8, 2, 1, 0, 0, {0xff}};
  auto pic = grey_picture(8, 1, 0x40);
  draw_pointer_shape(pic.data(), 8, 1, shape, 0, 0);
  EXPECT_EQ(at(pic, 8, 0, 0)[0], 0x40);  // AND 1, XOR 0: unchanged
}

TEST(PointerShape, ColourBlendsByAlphaWithIntegerDivision) {
  PointerShape shape{PointerShape::color, 2, 1, 8, 0, 0, {200, 100, 0, 255, 255, 255, 255, 128}};
  auto pic = grey_picture(2, 1, 10);
  draw_pointer_shape(pic.data(), 2, 1, shape, 0, 0);
  EXPECT_EQ(at(pic, 2, 0, 0)[0], 200);
  EXPECT_EQ(at(pic, 2, 0, 0)[1], 100);
  EXPECT_EQ(at(pic, 2, 0, 0)[2], 0);
  // 33910 / 255 is 132.98, which integer division cuts to 132; a rounding blend would give 133.
  EXPECT_EQ(at(pic, 2, 1, 0)[0], (255 * 128 + 10 * 127) / 255);
  EXPECT_EQ(at(pic, 2, 1, 0)[3], 77);
}

TEST(PointerShape, MaskedColourXorsOrReplaces) {
  // The fourth byte of each pixel chooses the operation: 1 XORs the colour into the picture, 0
  // replaces it.
  PointerShape shape{PointerShape::masked_color, 2, 1, 8, 0, 0, {0x0f, 0xf0, 0xff, 1, 0x11, 0x22, 0x33, 0}};
  auto pic = grey_picture(2, 1, 0xaa);
  draw_pointer_shape(pic.data(), 2, 1, shape, 0, 0);
  EXPECT_EQ(at(pic, 2, 0, 0)[0], 0xaa ^ 0x0f);
  EXPECT_EQ(at(pic, 2, 0, 0)[2], 0xaa ^ 0xff);
  EXPECT_EQ(at(pic, 2, 1, 0)[0], 0x11);
  EXPECT_EQ(at(pic, 2, 1, 0)[2], 0x33);
}

TEST(PointerShape, ClipsAtEveryEdgeAndSkipsShortBuffers) {
  // 35 bytes instead of 36, so only the pixel at (2, 2) is incomplete.
  PointerShape shape{PointerShape::color, 3, 3, 12, 0, 0, std::vector<std::uint8_t>(12 * 3 - 1, 255)};
  auto pic = grey_picture(4, 4, 0);
  draw_pointer_shape(pic.data(), 4, 4, shape, -1, -1);  // only its 2 x 2 lower right lands
  EXPECT_EQ(at(pic, 4, 0, 0)[0], 255);
  EXPECT_EQ(at(pic, 4, 1, 0)[0], 255);
  EXPECT_EQ(at(pic, 4, 0, 1)[0], 255);
  EXPECT_EQ(at(pic, 4, 1, 1)[0], 0);  // its last pixel lacks a byte: skipped
  EXPECT_EQ(at(pic, 4, 2, 0)[0], 0);
  // Only the shape's top left pixel still falls inside the picture.
  draw_pointer_shape(pic.data(), 4, 4, shape, 3, 3);
  EXPECT_EQ(at(pic, 4, 3, 3)[0], 255);

  // Kind 3 is none of those drawn above and must leave the picture as it was; the 9s would show
  // against the 5s.
  PointerShape unknown{3, 1, 1, 4, 0, 0, {9, 9, 9, 9}};
  auto before = grey_picture(1, 1, 5);
  auto after = before;
  draw_pointer_shape(after.data(), 1, 1, unknown, 0, 0);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tolvexan::host
