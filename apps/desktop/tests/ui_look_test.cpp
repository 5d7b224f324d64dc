// The shared look's arithmetic: colours, gradients and their stops; the
// fonts' characters and sizes.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "desktop/ui/app_icon.hpp"
#include "desktop/ui/assets.hpp"
#include "desktop/ui/main/main_view.hpp"
#include "desktop/ui/palette.hpp"
#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {

// GoogleTest finds this by argument-dependent lookup, which skips unnamed namespaces, so it has to
// stay out here beside Rgba. Without the int casts a byte-sized channel would print as a
// character.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

namespace {

TEST(Palette, GradientsAndGlowByTable) {
  // The box is 100 wide and 200 high and starts away from the origin, so a position has to be
  // taken relative to its corner: x = 68 gives u = 58 / 100 and y = 136 gives v = 116 / 200.
  const Rect card{{10, 20}, {110, 220}};
  struct Case {
    const char* what;
    // Translucent colours are premultiplied, each channel scaled by alpha and rounded to nearest:
    // 0xFF8A80 at alpha 89 gives 138 * 89 / 255 = 48.2 -> 48 and 128 * 89 / 255 = 44.7 -> 45.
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

  // The distance between these stops is zero, so blending across it would divide by zero.
  const GradientStop same[] = {{0.5f, rgb(0x000000)}, {0.5f, rgb(0xFFFFFF)}};
  EXPECT_EQ(interpolate_stops(same, 0.5f), rgb(0x000000)) << "equal positions take the first";
}

TEST(Palette, DrawColourIsStraightAlpha) {
  // The packed draw colour holds alpha in the top byte and red in the lowest, so 15 F2 FD reads
  // backwards as FD F2 15 after the FF.
  EXPECT_EQ(to_draw_colour(rgb(0x15F2FD)), 0xFFFDF215u);
  // Undoing the premultiplication gives 23 * 255 / 23 = 255 for each channel, with alpha 23 = 0x17
  // kept.
  EXPECT_EQ(to_draw_colour({23, 23, 23, 23}), 0x17FFFFFFu);
  // With alpha 0 there is nothing to divide by, and the result has to be plain zero.
  EXPECT_EQ(to_draw_colour({0, 0, 0, 0}), 0u);
  // (12, 133, 139, 140) -> straight 22, 242, 253
  EXPECT_EQ(to_draw_colour({12, 133, 139, 140}), 0x8CFDF216u);
}

TEST(Assets, FontsAndIconsAreCarried) {
  const Assets& a = assets();
  for (auto font : {a.poppins, a.poppins_medium, a.space_grotesk, a.jetbrains_mono}) {
    // An ASSERT, because the lines below index into the bytes and must not run on an empty font.
    ASSERT_GT(font.size(), 1000u);
    // TrueType outlines: the sfnt version 1.0.
    EXPECT_EQ(font[0], 0);
    EXPECT_EQ(font[1], 1);
  }
  auto big = decode_png(a.icon_256);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  EXPECT_EQ(big->width, 256u);
  EXPECT_EQ(big->height, 256u);
  // Four bytes a pixel with no padding between rows.
  EXPECT_EQ(big->rgba.size(), 256u * 256u * 4u);
  auto small = decode_png(a.icon_64);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 64u);
  // Starts like a PNG but departs from the eight-byte signature after four bytes and is shorter
  // than it; decoding must return an error.
  const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png(broken).ok());
}

// One frame of a window that shows `text` as a label, as the toolkit draws it.
void draw_label(const std::string& text) {
  // No platform backend runs here, so the display size and frame time, which NewFrame checks, are
  // set by hand.
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {800, 600};
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("window");
  ImGui::TextUnformatted(text.c_str());
  ImGui::End();
  ImGui::Render();
}

// Looks characters up without the replacement glyph, which would otherwise hide a missing one.
// Spaces and control characters are skipped, and empty text passes.
bool has_every_glyph(ImFont* font, const std::string& text) {
  const char* at = text.c_str();
  const char* end = at + text.size();
  while (at < end) {
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    // ImWchar has to be wider than 16 bits for the emoji 0x1F642 to be looked up as itself.
    if (c > ' ' && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) return false;
  }
  return true;
}

// Gives each test a context of its own and destroys it on every way out, a failed ASSERT included.
struct ToolkitContext {
  ToolkitContext() { ImGui::CreateContext(); }
  ~ToolkitContext() { ImGui::DestroyContext(); }
};

TEST(Fonts, TextInEveryScriptGetsItsGlyphsByTheNextFrame) {
  ToolkitContext context;
  install_fonts(ImGui::GetIO(), 1.0f);
  // The carried fonts' Latin Extended, Greek and Cyrillic, and the system's
  // fallbacks for the rest.
  const std::string names[] = {"\u0141\u00f3d\u017a \u041a\u0430\u0431\u0438\u043d\u0435\u0442", "\u0393\u03c1\u03b1\u03c6\u03b5\u03af\u03bf",
                               "\u529e\u516c\u5ba4\u7535\u8111", "\u0645\u0643\u062a\u0628", "\u05de\u05e9\u05e8\u05d3",
                               "\u0915\u093e\u0930\u094d\u092f\u093e\u0932\u092f", "\u0e2a\u0e33\u0e19\u0e31\u0e01",
                               "PC \U0001F642"};  // an emoji, made from the fallback by its stand-in
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string drawn = visual_text(name);  // Arabic in its presentation forms
    // Proves that the name really needs new glyphs; otherwise the checks below would pass without
    // any refresh.
    EXPECT_FALSE(has_every_glyph(ImGui::GetIO().FontDefault, drawn));
    draw_label(name);
    EXPECT_TRUE(fonts_pending());
    // Runs between frames, since drawing is what notes the missing characters and the atlas may
    // not change while a frame is open.
    EXPECT_TRUE(refresh_fonts(ImGui::GetIO(), 1.0f));
    EXPECT_TRUE(has_every_glyph(ImGui::GetIO().FontDefault, drawn));
    draw_label(name);
    EXPECT_FALSE(fonts_pending());
  }
  // A character that no font has is asked for once: the frames after it
  // are not held back, and the atlas is not built again.
  draw_label("\uefff");
  // Unlike in the loop, no refresh comes between the draw and this check.
  EXPECT_FALSE(fonts_pending());
  EXPECT_FALSE(refresh_fonts(ImGui::GetIO(), 1.0f));
}

TEST(Fonts, SizesStayInPointsAtEveryDensity) {
  ToolkitContext context;
  install_fonts(ImGui::GetIO(), 1.0f);
  // The huge width limit and a wrap width of 0 keep the text on one line, so x is its full length.
  const ImVec2 at_96 = font(Family::proportional, kBodySize)->CalcTextSizeA(kBodySize, 1e9f, 0, "Share this screen");
  ASSERT_TRUE(refresh_fonts(ImGui::GetIO(), 2.0f));
  // Fetched again after the refresh, as a rebuilt atlas may not keep the earlier font object.
  ImFont* f = font(Family::proportional, kBodySize);
  EXPECT_FLOAT_EQ(f->FontSize, kBodySize);
  const ImVec2 at_192 = f->CalcTextSizeA(kBodySize, 1e9f, 0, "Share this screen");
  // Glyph widths may round differently at the two densities, hence a point of tolerance.
  EXPECT_NEAR(at_192.x, at_96.x, 1.0f);
  EXPECT_FLOAT_EQ(at_192.y, at_96.y);
  EXPECT_FALSE(refresh_fonts(ImGui::GetIO(), 2.0f));  // nothing changed
}

// The words that one frame of the main window shows for `screen`, as the
// toolkit's text log takes them down.
std::string words_on(main_window::Screen screen) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing to keep between runs
  io.DisplaySize = {main_window::kNormalWidth, main_window::kNormalHeight};
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("window", nullptr, ImGuiWindowFlags_NoDecoration);
  // Logging starts inside the window and before the body is drawn, so that the body's text is
  // captured.
  ImGui::LogToBuffer();
  (void)main_window::draw_window_body(screen, main_window::ViewContext{}, nullptr, nullptr);
  // Copied before LogFinish, which empties the buffer.
  std::string words = GImGui->LogBuffer.c_str();
  ImGui::LogFinish();
  ImGui::End();
  ImGui::Render();
  return words;
}

TEST(RemoteAccessScreen, TheStatusLineSaysWhetherItStartsAtLogin) {
  ToolkitContext context;
  install_fonts(ImGui::GetIO(), 1.0f);
  using main_window::ServiceSetup;
  struct Case {
    bool running, at_login;
    // The second and third rows differ only in this field, so it alone turns "doesn't start at
    // login" into "Running as a service".
    ServiceSetup service;
    const char* line;
  } cases[] = {
      {true, true, ServiceSetup::NoService, "Running, and starts at login"},
      {true, false, ServiceSetup::NoService, "Running, but doesn't start at login"},  // started in a terminal
      {true, false, ServiceSetup::VirtualMonitorAuto, "Running as a service"},
      {false, true, ServiceSetup::NoService, "Not running now"},
  };
  for (const Case& c : cases) {
    main_window::screen::RemoteOn on{"Office", "ann@x", {}, {}, c.running, c.at_login, c.service};
    const std::string words = words_on(on);
    EXPECT_NE(words.find(c.line), std::string::npos) << words;
    // The other lines must be absent too, or a screen that showed several at once would pass.
    for (const char* other : {"Running, and starts at login", "Running, but doesn't start at login",
                              "Running as a service", "Not running now"}) {
      // The string_view makes this compare the text; two plain pointers would compare addresses.
      if (std::string_view(other) == c.line) continue;
      EXPECT_EQ(words.find(other), std::string::npos) << c.line;
    }
  }
}

}  // namespace
}  // namespace tolvexan::desktop::ui
