// The shared look's arithmetic: colours, gradients and their stops.
#include <gtest/gtest.h>

#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/assets.hpp"
#include "desktop/ui/palette.hpp"

namespace tolvexan::desktop::ui {

void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

namespace {

TEST(Palette, GradientsAndGlowByTable) {
  const Rect card{{10, 20}, {110, 220}};
  struct Case {
    const char* what;
    Rgba got, want;
  };
  const Case cases[] = {
      {"glow at the top left", glow_colour_at(card, {10, 20}), {12, 133, 139, 140}},
      {"glow at the bottom right", glow_colour_at(card, {110, 220}), {4, 43, 45, 45}},
      // t = 0.35 u + 0.65 v = 0.58 with u = v = 0.58
      {"glow at t = 0.58", glow_colour_at(card, {10 + 58, 20 + 116}), {13, 13, 13, 13}},
      {"glow outside the box is clamped", glow_colour_at(card, {-500, -500}), {12, 133, 139, 140}},
      {"card top", gradient_colour_at(CARD_STOPS, card, {50, 20}), rgb(0x15242D)},
      {"card bottom", gradient_colour_at(CARD_STOPS, card, {50, 220}), rgb(0x0B1218)},
      // halfway: (0x15 + 0x0B) / 2 = 16, (0x24 + 0x12) / 2 = 27, (0x2D + 0x18) / 2 = 34.5 -> 35
      {"card middle", gradient_colour_at(CARD_STOPS, card, {50, 120}), {16, 27, 35, 255}},
      {"zero height takes the top", gradient_colour_at(BACKGROUND_STOPS, Rect{{0, 5}, {10, 5}}, {0, 5}),
       rgb(0x16202A)},
      {"background at 0.56", gradient_colour_at(BACKGROUND_STOPS, Rect{{0, 0}, {10, 100}}, {0, 56}),
       rgb(0x111922)},
      {"beyond the last stop", interpolate_stops(std::span<const GradientStop>(CARD_STOPS).first(1), 0.7f),
       rgb(0x15242D)},
      {"no stops", interpolate_stops({}, 0.5f), Rgba{}},
      {"halo of the error dot", status_dot_halo(rgb(0xFF8A80)), {56, 30, 28, 56}},
      {"premultiplied from hex and alpha", with_alpha(0xFF8A80, 89), {89, 48, 45, 89}},
      {"premultiplied, alpha 20", with_alpha(0xFF8A80, 20), {20, 11, 10, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  const GradientStop same[] = {{0.5f, rgb(0x000000)}, {0.5f, rgb(0xFFFFFF)}};
  EXPECT_EQ(interpolate_stops(same, 0.5f), rgb(0x000000)) << "equal positions take the first";
}

TEST(Palette, DrawColourIsStraightAlpha) {
  EXPECT_EQ(to_draw_colour(rgb(0x15F2FD)), 0xFFFDF215u);
  EXPECT_EQ(to_draw_colour({23, 23, 23, 23}), 0x17FFFFFFu);
  EXPECT_EQ(to_draw_colour({0, 0, 0, 0}), 0u);
  // (12, 133, 139, 140) -> straight 22, 242, 253
  EXPECT_EQ(to_draw_colour({12, 133, 139, 140}), 0x8CFDF216u);
}

TEST(Assets, FontsAndIconsAreCarried) {
  const Assets& a = assets();
  for (auto font : {a.poppins, a.poppins_medium, a.space_grotesk, a.jetbrains_mono}) {
    ASSERT_GT(font.size(), 1000u);
    // TrueType outlines: the sfnt version 1.0.
    EXPECT_EQ(font[0], 0);
    EXPECT_EQ(font[1], 1);
  }
  auto big = decode_png(a.icon_256);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  EXPECT_EQ(big->width, 256u);
  EXPECT_EQ(big->height, 256u);
  EXPECT_EQ(big->rgba.size(), 256u * 256u * 4u);
  auto small = decode_png(a.icon_64);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 64u);
  const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png(broken).ok());
}

}  // namespace
}  // namespace tolvexan::desktop::ui
