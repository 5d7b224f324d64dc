// The viewer window's logic without a window: the fit, the keys, the colour
// parameters, the session's events, the input pass and what the window's
// controls ask for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <thread>

#include "desktop/ui/viewer/fit.hpp"
#include "desktop/ui/viewer/keys.hpp"
#include "desktop/ui/viewer/video_paint.hpp"
#include "desktop/ui/viewer/viewer_app.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

using proto::Control;
using proto::MouseButton;

// Turns a control into a short line of text, so the tests below compare whole sequences of
// messages as lists of strings. Each kind is tried in turn, and one without its own line comes out
// as "other". Positions are fractions of the picture printed with four decimals, so 280 / 1280 =
// 0.21875 reads as 0.2188.
std::string describe(const Control& c) {
  if (auto* k = c.get<Control::Key>()) return k->code + (k->down ? " down" : " up");
  if (auto* m = c.get<Control::PointerMove>()) return fmt::format("move {:.4f} {:.4f}", m->x, m->y);
  if (auto* b = c.get<Control::PointerButton>()) {
    return fmt::format("button {} {} {:.4f} {:.4f}", proto::wire_name(b->button), b->down ? "down" : "up", b->x, b->y);
  }
  if (auto* w = c.get<Control::Wheel>()) return fmt::format("wheel {} {}", w->dx, w->dy);
  if (c.get<Control::ReleaseAll>()) return "release all";
  if (auto* d = c.get<Control::SelectDisplay>()) return fmt::format("display {}", d->id);
  return "other";
}

// Keeps the order of the list, so an expected list checks the order of the messages as well as
// their content.
std::vector<std::string> describe(const std::vector<Control>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(describe(c));
  return out;
}

TEST(Fit, PictureRectanglesByTable) {
  struct Case {
    Rect area;
    std::uint32_t w, h;
    float ppp;
    Rect want;
  };
  // Each row runs from the area, picture size and pixels per point to the wanted rectangle. In the
  // cap's row a 100 x 100 picture could grow 10 times in its area; held at 8 times it is 800
  // points wide, which leaves 100 on every side.
  const Case cases[] = {
      // 1280 x 720 in 1000 x 500: s = 0.6944, 889 x 500, x0 = round(500 - 444.5) = 56
      {{{0, 0}, {1000, 500}}, 1280, 720, 1.0f, {{56, 0}, {945, 500}}},
      // the 8x cap
      {{{0, 0}, {1000, 1000}}, 100, 100, 1.0f, {{100, 100}, {900, 900}}},
      // an empty picture takes the area
      {{{0, 36}, {640, 400}}, 0, 720, 1.0f, {{0, 36}, {640, 400}}},
      // 1:1 below the bar
      {{{0, 36}, {1280, 756}}, 1280, 720, 1.0f, {{0, 36}, {1280, 756}}},
  };
  // The picture's size in each message tells which row failed, as all rows share these four
  // checks.
  for (const Case& c : cases) {
    const Rect r = fit_picture(c.area, c.w, c.h, c.ppp);
    EXPECT_FLOAT_EQ(r.min.x, c.want.min.x) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(r.min.y, c.want.min.y) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(r.max.x, c.want.max.x) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(r.max.y, c.want.max.y) << c.w << "x" << c.h;
  }
  // At 1.5 pixels per point the corners fall on whole pixels.
  const Rect r = fit_picture({{0, 36}, {1001, 777}}, 1920, 1080, 1.5f);
  // This area is 1001 points wide, which is 1501.5 pixels, and its width is what limits the
  // picture. Corners taken from it without rounding would fall between two pixels. The tolerance
  // only covers float error from dividing and multiplying by 1.5.
  for (float v : {r.min.x, r.min.y, r.max.x, r.max.y}) EXPECT_NEAR(v * 1.5f, std::round(v * 1.5f), 1e-3) << v;
}

TEST(Fit, FirstPictureWindowSizes) {
  // The height stops at 0.85 of the screen: 1080 * 0.85 = 918. Less the 36 points of the bar, 882
  // are left for the picture, and 882 * 16 / 9 = 1568 is the width that keeps its shape.
  const Size big = first_picture_window_size(1920, 1080, Size{1920, 1080});
  EXPECT_NEAR(big.width, 1568.0f, 1.0f);
  EXPECT_NEAR(big.height, 918.0f, 0.5f);
  // A picture that fits is shown at its own size with the bar's 36 points added to the height: 360
  // + 36 = 396.
  EXPECT_EQ(first_picture_window_size(640, 360, Size{3840, 2160}), (Size{640, 396}));
  // The lower limit wins here. The picture would need 320 x 236, but the window gets 480 x 306, so
  // the 480 x 270 under the bar no longer has the picture's shape.
  EXPECT_EQ(first_picture_window_size(320, 200, Size{3840, 2160}), (Size{480, 306}));
  // With no known screen there is no upper limit to apply, only the bar to add.
  EXPECT_EQ(first_picture_window_size(1280, 720, std::nullopt), (Size{1280, 756}));
  // The window opens at 1280 x 800 points where that fits; a 1080p screen at
  // twice the density is 960 x 540 points.
  EXPECT_EQ(opening_window_size(Size{1920, 1080}), (Size{1280, 800}));
  // A small screen gives 0.9 of its width and 0.85 of its height: 960 * 0.9 = 864 and 540 * 0.85 =
  // 459.
  EXPECT_EQ(opening_window_size(Size{960, 540}), (Size{864, 459}));
  // The same shares of this screen would be 360 x 255. The minimum of 480 x 320 is applied after
  // them, even though it is larger than the screen itself.
  EXPECT_EQ(opening_window_size(Size{400, 300}), (Size{480, 320}));
  EXPECT_EQ(opening_window_size(std::nullopt), (Size{1280, 800}));
}

TEST(Fit, FractionsAndInside) {
  const Rect r{{100, 50}, {300, 150}};
  EXPECT_EQ(fraction_in({300, 150}, r).x, 1.0f);
  EXPECT_EQ(fraction_in({300, 150}, r).y, 1.0f);
  EXPECT_EQ(fraction_in({100, 50}, r).x, 0.0f);
  // A point outside is clamped on each axis by itself: 50 is left of the rectangle and gives 0,
  // while 400 is below it and gives 1. Drags that leave the picture depend on this.
  EXPECT_EQ(fraction_in({50, 400}, r).x, 0.0f);
  EXPECT_EQ(fraction_in({50, 400}, r).y, 1.0f);
  EXPECT_FLOAT_EQ(fraction_in({150, 75}, r).x, 0.25f);
  // All edges count as inside, the right and bottom ones too, so the fraction 1.0 can be reached
  // by a pointer that is still on the picture.
  EXPECT_TRUE(inside({300, 150}, r));
  EXPECT_TRUE(inside({100, 50}, r));
  EXPECT_FALSE(inside({300.5f, 100}, r));
  // A NaN compares false with everything, so the test for being inside has to be written so that a
  // failed comparison means outside.
  EXPECT_FALSE(inside({std::nanf(""), 100}, r));
}

TEST(Keys, ToolkitKeysByTable) {
  // Names are those of physical keys, such as "KeyA" and "Digit0". Left Shift has no name here
  // because modifiers arrive as changes of flags and become key events in modifier_key_events;
  // naming it here as well would give it two sources.
  const std::pair<int, std::optional<std::string_view>> cases[] = {
      {GLFW_KEY_A, "KeyA"},           {GLFW_KEY_Z, "KeyZ"},         {GLFW_KEY_0, "Digit0"},
      {GLFW_KEY_9, "Digit9"},         {GLFW_KEY_F1, "F1"},          {GLFW_KEY_F20, "F20"},
      {GLFW_KEY_F21, std::nullopt},   {GLFW_KEY_KP_ADD, std::nullopt}, {GLFW_KEY_LEFT_SHIFT, std::nullopt},
      {GLFW_KEY_GRAVE_ACCENT, "Backquote"}, {GLFW_KEY_APOSTROPHE, "Quote"}, {GLFW_KEY_PAGE_DOWN, "PageDown"},
      {GLFW_KEY_LEFT_BRACKET, "BracketLeft"}, {GLFW_KEY_ENTER, "Enter"}, {GLFW_KEY_UP, "ArrowUp"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(toolkit_key_code_name(key), want) << key;
  int named = 0;
  // The rows above only sample the table. Counting the names over the whole range of toolkit keys
  // also catches an entry that was added or lost anywhere else, so a deliberate change to the
  // table must change this number too.
  for (int key = 0; key <= GLFW_KEY_LAST; ++key) named += toolkit_key_code_name(key).has_value();
  EXPECT_EQ(named, 82);
}

TEST(Keys, X11KeyCodesThroughTheLinuxColumn) {
  // X11 key codes are the Linux evdev codes plus 8, so 38 is looked up as 30.
  EXPECT_EQ(x11_key_code_name(38), std::optional<std::string_view>("KeyA"));          // evdev 30
  EXPECT_EQ(x11_key_code_name(108), std::optional<std::string_view>("AltRight"));     // AltGr
  EXPECT_EQ(x11_key_code_name(133), std::optional<std::string_view>("MetaLeft"));     // Super
  EXPECT_EQ(x11_key_code_name(23), std::optional<std::string_view>("Tab"));
  // Codes below 8 have no evdev counterpart. The lookup must reject them before it subtracts, or 3
  // would turn into a negative or wrapped index.
  EXPECT_EQ(x11_key_code_name(3), std::nullopt);
  // The far end of the range: evdev 767, which has no name and must not read past the table.
  EXPECT_EQ(x11_key_code_name(8 + 0x2FF), std::nullopt);
}

TEST(Keys, ModifierChanges) {
  // The arguments are the flags before and after. Equal flags give no events, so an unchanged
  // state sends nothing.
  EXPECT_TRUE(modifier_key_events({}, {}).empty());
  using Events = std::vector<std::pair<std::string_view, bool>>;
  // Flags do not say which side was pressed, so the left key's name stands for both. The events
  // have a fixed order of their own: the second flag is Control and the third Shift, yet Shift
  // comes first.
  EXPECT_EQ(modifier_key_events({}, Modifiers{false, true, true, false}),
            (Events{{"ShiftLeft", true}, {"ControlLeft", true}}));
  EXPECT_EQ(modifier_key_events(Modifiers{true, false, false, true}, {}),
            (Events{{"AltLeft", false}, {"MetaLeft", false}}));
}

TEST(Keys, HeldKeysAndTheSwap) {
  // One physical key going down or up, and the messages that must be sent for it, in order.
  struct Step {
    std::string_view code;
    bool down;
    std::vector<std::string> sent;
  };
  struct Case {
    const char* what;
    KeySwapMode mode;
    std::vector<Step> steps;
  };
  using S = std::vector<std::string>;
  // Every step is given as the physical key, while the expected text has the name after the swap.
  // Letting go of the physical Meta key releases the held ordinary keys, newest first, and then
  // Meta itself; with the swap on, that last release is named ControlLeft. Modifiers, CapsLock and
  // a second Meta that is still down are exceptions to this rule.
  const Case cases[] = {
      {"mac: left Ctrl is Cmd, right Ctrl stays, right Meta is Ctrl, Alt unchanged",
       KeySwapMode::macos,
       {{"ControlLeft", true, S{"MetaLeft down"}},
        {"ControlRight", true, S{"ControlRight down"}},
        {"MetaRight", true, S{"ControlRight down"}},
        {"AltLeft", true, S{"AltLeft down"}},
        {"ControlLeft", false, S{"MetaLeft up"}}}},
      {"a repeat sends its press again, one release",
       KeySwapMode::none,
       {{"KeyA", true, S{"KeyA down"}}, {"KeyA", true, S{"KeyA down"}}, {"KeyA", false, S{"KeyA up"}},
        {"KeyA", false, S{}}}},
      {"letting go of Meta releases the other keys in order",
       KeySwapMode::none,
       {{"MetaLeft", true, S{"MetaLeft down"}},
        {"KeyC", true, S{"KeyC down"}},
        {"KeyA", true, S{"KeyA down"}},
        {"MetaLeft", false, S{"KeyA up", "KeyC up", "MetaLeft up"}}}},
      {"the same on a Mac ends with Ctrl",
       KeySwapMode::macos,
       {{"MetaLeft", true, S{"ControlLeft down"}},
        {"KeyC", true, S{"KeyC down"}},
        {"KeyA", true, S{"KeyA down"}},
        {"MetaLeft", false, S{"KeyA up", "KeyC up", "ControlLeft up"}}}},
      {"with the other Meta still down only its own release",
       KeySwapMode::none,
       {{"MetaLeft", true, S{"MetaLeft down"}},
        {"MetaRight", true, S{"MetaRight down"}},
        {"KeyC", true, S{"KeyC down"}},
        {"MetaLeft", false, S{"MetaLeft up"}},
        {"KeyC", false, S{"KeyC up"}}}},
      {"modifiers and CapsLock stay held",
       KeySwapMode::none,
       {{"MetaLeft", true, S{"MetaLeft down"}},
        {"ShiftLeft", true, S{"ShiftLeft down"}},
        {"CapsLock", true, S{"CapsLock down"}},
        {"KeyC", true, S{"KeyC down"}},
        {"MetaLeft", false, S{"KeyC up", "MetaLeft up"}},
        {"ShiftLeft", false, S{"ShiftLeft up"}}}},
      {"a release never pressed sends nothing", KeySwapMode::none, {{"KeyQ", false, S{}}}},
  };
  for (const Case& c : cases) {
    // The state is new for each case but shared by its steps, since what a release sends depends
    // on the presses before it.
    KeyState state;
    state.swap_mode = c.mode;
    for (const Step& step : c.steps) {
      EXPECT_EQ(describe(apply_held_keys(state, step.code, step.down)), step.sent) << c.what << ": " << step.code;
    }
  }
  // The mode changing while a key is held: the release sends the press's name.
  KeyState state;
  state.swap_mode = KeySwapMode::macos;
  EXPECT_EQ(describe(apply_held_keys(state, "ControlLeft", true)), (S{"MetaLeft down"}));
  state.swap_mode = KeySwapMode::none;
  // A repeat also keeps the name of the first press. If it took the new mode's name, ControlLeft
  // would go down on the other computer and the release of MetaLeft would leave it held.
  EXPECT_EQ(describe(apply_held_keys(state, "ControlLeft", true)), (S{"MetaLeft down"}));
  EXPECT_EQ(describe(apply_held_keys(state, "ControlLeft", false)), (S{"MetaLeft up"}));
}

TEST(VideoPaint, ColourParametersAndChromaSize) {
  // The flags in order: BT.709 rather than BT.601 coefficients, full rather than limited range,
  // and linear output.
  const YuvParams limited709 = yuv_params(true, false, false);
  EXPECT_FLOAT_EQ(limited709.y_offset, 16.0f);
  // Limited range puts luma in 16 to 235, which is 219 steps, and chroma in 16 to 240, which is
  // 224. Hence the two different scales and the offset of 16.
  EXPECT_FLOAT_EQ(limited709.y_scale, 1.0f / 219.0f);
  EXPECT_FLOAT_EQ(limited709.c_scale, 1.0f / 224.0f);
  // The factors follow from the standard's weights for red and blue: 2 * (1 - 0.2126) = 1.5748 and
  // 2 * (1 - 0.0722) = 1.8556.
  EXPECT_FLOAT_EQ(limited709.rv, 1.5748f);
  EXPECT_FLOAT_EQ(limited709.bu, 1.8556f);
  const YuvParams full601 = yuv_params(false, true, true);
  EXPECT_FLOAT_EQ(full601.y_offset, 0.0f);
  EXPECT_FLOAT_EQ(full601.y_scale, 1.0f / 255.0f);
  EXPECT_FLOAT_EQ(full601.linear_out, 1.0f);
  EXPECT_FLOAT_EQ(full601.gu, 0.344136f);
  EXPECT_FLOAT_EQ(full601.gv, 0.714136f);

  // What the shader computes, on the processor: black and white in both ranges.
  auto rgb = [](const YuvParams& p, float y, float cb, float cr) {
    const float Y = (y - p.y_offset) * p.y_scale;
    const float U = (cb - 128) * p.c_scale, V = (cr - 128) * p.c_scale;
    // Values beyond the nominal range, such as a limited luma of 240, would leave 0 to 1 and are
    // cut off there.
    auto c = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    return std::array<float, 3>{c(Y + p.rv * V), c(Y - p.gu * U - p.gv * V), c(Y + p.bu * U)};
  };
  auto near = [](std::array<float, 3> got, float want) {
    // All three channels are held to the same value, so a tint in black or white fails as surely
    // as a wrong brightness.
    for (float c : got) EXPECT_NEAR(c, want, 1e-5f);
  };
  near(rgb(limited709, 16, 128, 128), 0);
  // White in limited range: (235 - 16) / 219 = 1, and chroma of 128 adds nothing to any channel.
  near(rgb(limited709, 235, 128, 128), 1);
  near(rgb(full601, 255, 128, 128), 1);
  near(rgb(full601, 0, 128, 128), 0);

  // Each side is halved and rounded up, so an odd last row or column still has its chroma: 767
  // gives 384, and a height of 1 stays 1 instead of becoming 0.
  EXPECT_EQ(chroma_size(1366, 767), (std::array<std::uint32_t, 2>{683, 384}));
  EXPECT_EQ(chroma_size(1921, 1), (std::array<std::uint32_t, 2>{961, 1}));
}

// An app as the window makes it, with the session's ends held here.
struct AppFixture : ::testing::Test {
  // The window operations only write down what was asked. They capture this fixture, so they go on
  // working after fresh_app replaces the app, and the monitor's size is read at each call.
  AppFixture() {
    fresh_app();
    ops.set_title = [this](const std::string& t) { titles.push_back(t); };
    ops.set_full_screen = [this](bool on) { asked.push_back(on ? "full screen" : "leave full screen"); };
    ops.close = [this] { asked.push_back("close"); };
    ops.set_inner_size = [this](float w, float h) { asked.push_back(fmt::format("size {:.0f}x{:.0f}", w, h)); };
    ops.monitor_size = [this] { return monitor; };
  }

  // A new app with its session's ends, and nothing asked of the window yet.
  void fresh_app() {
    // The new app and the new channels go together: commands nobody read and events nobody
    // processed disappear with the old channels, so one case of a table can't leak into the next.
    app = ViewerApp{};
    titles.clear();
    asked.clear();
    // Commands run from the app to the session and events from the session to the app. The app
    // gets the sending end of the first and the receiving end of the second; the fixture keeps the
    // opposite ends and plays the session.
    auto [ctx, crx] = base::unbounded_channel<vs::ViewerCommand>();
    auto [etx, erx] = base::unbounded_channel<vs::ViewerEvent>();
    app.commands = std::move(ctx);
    app.events = std::move(erx);
    commands = std::move(crx);
    events = std::make_unique<base::UnboundedSender<vs::ViewerEvent>>(std::move(etx));
    app.peer_label = "the other computer";
  }

  // Applies the event directly, without the channel and process_events, so neither the title nor
  // the key capture is touched. The rectangle is set after the event because a change of state can
  // clear it. By default it is a 1280 x 720 picture under the bar.
  void go_live(Rect picture = {{0, 36}, {1280, 756}}) {
    app.apply_event(vs::event::Live{"Desk"}, Clock::now());
    app.picture_rect = picture;
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Empties the queue without waiting, so each call returns just what was sent since the one
    // before. Calling it also resets the record for the next check.
    while (auto c = commands.try_recv()) {
      if (auto* control = std::get_if<vs::command::Control>(&*c)) {
        out.push_back(describe(control->message));
      } else if (std::holds_alternative<vs::command::End>(*c)) {
        out.push_back("end");
      } else if (auto* pin = std::get_if<vs::command::Pin>(&*c)) {
        out.push_back("pin " + pin->text);
      }
    }
    return out;
  }

  ViewerApp app;
  base::Receiver<vs::ViewerCommand> commands;
  std::unique_ptr<base::UnboundedSender<vs::ViewerEvent>> events;
  WindowOps ops;
  std::vector<std::string> titles;
  std::vector<std::string> asked;  // of the native window, besides the title
  // With this screen a large first picture is limited to a height of 918 points.
  std::optional<std::pair<float, float>> monitor = std::pair{1920.0f, 1080.0f};
};

using S = std::vector<std::string>;

TEST_F(AppFixture, PointerPassSendsOneMovePerFrameAndClampsDrags) {
  // Nothing before the picture.
  app.input_pass({input::Moved{{100, 100}}}, Point{100, 100});
  // Without a picture rectangle there is nothing to turn a position into a fraction of, so the
  // move is dropped, not kept for later.
  EXPECT_TRUE(sent().empty());
  go_live({{0, 0}, {1000, 500}});
  // Moves in a row collapse into the last one: 250 / 1000 and 125 / 500 are both 0.25.
  app.input_pass({input::Moved{{10, 10}}, input::Moved{{20, 20}}, input::Moved{{250, 125}}}, Point{250, 125});
  EXPECT_EQ(sent(), (S{"move 0.2500 0.2500"}));
  // A press sends the waiting move first, so the order is kept. The held button then lets the drag
  // go on outside the picture, where 2000 is clamped to 1 and -50 to 0.
  app.input_pass({input::Moved{{100, 100}}, input::Button{MouseButton::Left, true, {500, 250}},
                  input::Moved{{2000, -50}}},
                 Point{2000, -50});
  EXPECT_EQ(sent(), (S{"move 0.1000 0.2000", "button left down 0.5000 0.5000", "move 1.0000 0.0000"}));
  // The release of a button that was sent must always go out, wherever the pointer is, or the
  // button would stay held on the other computer.
  app.input_pass({input::Button{MouseButton::Left, false, {2000, 900}}}, std::nullopt);
  EXPECT_EQ(sent(), (S{"button left up 1.0000 1.0000"}));
  // A press outside is not sent, nor its release inside.
  app.input_pass({input::Button{MouseButton::Right, true, {1200, 10}}}, std::nullopt);
  // The release is matched against the buttons whose press was sent. The right button is not among
  // them, so the other side never gets a release without its press.
  app.input_pass({input::Button{MouseButton::Right, false, {10, 10}}}, std::nullopt);
  EXPECT_TRUE(sent().empty());
  // A button pressed twice is held twice and released once.
  app.input_pass({input::Button{MouseButton::Middle, true, {0, 0}}, input::Button{MouseButton::Middle, true, {0, 0}},
                  input::Button{MouseButton::Middle, false, {1000, 500}},
                  input::Button{MouseButton::Middle, false, {1000, 500}}},
                 std::nullopt);
  EXPECT_EQ(sent(), (S{"button middle down 0.0000 0.0000", "button middle down 0.0000 0.0000",
                       "button middle up 1.0000 1.0000"}));
}

TEST_F(AppFixture, WheelOnlyOverThePicture) {
  go_live({{0, 36}, {1000, 536}});
  app.input_pass({input::Wheel{0, -1, WheelUnit::lines}, input::Wheel{3, 0, WheelUnit::points},
                  input::Wheel{0, 1, WheelUnit::pages}},
                 Point{500, 200});
  // The sign is turned round and the unit brought to one scale: a line is 40, a point 1 and a page
  // 800, whatever the picture's height. Negating a zero float gives the "-0" in the text.
  EXPECT_EQ(sent(), (S{"wheel -0 40", "wheel -3 -0", "wheel -0 -800"}));
  // The wheel counts only where the pointer is known and over the picture: y = 10 lies in the bar,
  // and the pass after this one has no position at all.
  app.input_pass({input::Wheel{0, 1, WheelUnit::lines}}, Point{500, 10});  // over the bar
  app.input_pass({input::Wheel{0, 1, WheelUnit::lines}}, std::nullopt);
  EXPECT_TRUE(sent().empty());
  // A move and a notch in one frame: the notch where the pointer came to.
  app.input_pass({input::Moved{{250, 161}}, input::Wheel{0, -1, WheelUnit::lines}, input::Moved{{500, 286}}},
                 Point{500, 286});
  // Like a button, the notch sends the waiting move first. (161 - 36) / 500 = 0.25 is where it
  // happened, and the later move follows it.
  EXPECT_EQ(sent(), (S{"move 0.2500 0.2500", "wheel -0 40", "move 0.5000 0.5000"}));
}

TEST_F(AppFixture, InputOnTheWindowsOwnControlsStaysInTheWindow) {
  // The display list open over the picture, below the bar.
  go_live({{0, 36}, {1280, 756}});
  // Rectangles that the window's own controls cover: the bar and the open list. The list lies
  // mostly on the picture, so the picture's rectangle alone can't decide who gets the input.
  app.widget_rects = {{{0, 0}, {1280, 36}}, {{100, 30}, {280, 90}}};
  app.input_pass({input::Moved{{150, 60}}, input::Button{MouseButton::Left, true, {150, 60}},
                  input::Wheel{0, 1, WheelUnit::lines}, input::Button{MouseButton::Left, false, {150, 60}}},
                 Point{150, 60});
  EXPECT_TRUE(sent().empty()) << "a choice from the list";
  app.input_pass({input::Button{MouseButton::Right, true, {279.5f, 89.5f}}}, std::nullopt);
  EXPECT_TRUE(sent().empty()) << "the list's last point";
  // Next to the list, and at its right and bottom edges, is the picture.
  app.input_pass({input::Moved{{280, 60}}, input::Button{MouseButton::Left, true, {150, 90}}}, std::nullopt);
  // The controls' rectangles leave out their right and bottom edges, unlike inside() for the
  // picture. x = 280 and y = 90 therefore belong to the picture: 280 / 1280 = 0.2188 and (90 - 36)
  // / 720 = 0.075.
  EXPECT_EQ(sent(), (S{"move 0.2188 0.0333", "button left down 0.1172 0.0750"}));
  // A drag from the picture goes on over the list and ends there.
  app.input_pass({input::Moved{{192, 54}}, input::Button{MouseButton::Left, false, {192, 54}}}, std::nullopt);
  // The button went down on the picture, so the list no longer blocks its move and release: 192 /
  // 1280 = 0.15 and (54 - 36) / 720 = 0.025.
  EXPECT_EQ(sent(), (S{"move 0.1500 0.0250", "button left up 0.1500 0.0250"}));
}

TEST_F(AppFixture, APictureAfterThePinIsNotMappedOntoTheLastOne) {
  go_live({{0, 36}, {1280, 756}});
  const auto now = Clock::now();
  // Each of these events takes the window away from the live picture and must forget its
  // rectangle. The next picture may have another size or place.
  for (vs::ViewerEvent leave : {vs::ViewerEvent{vs::event::PinRequired{"Desk", std::nullopt}},
                                vs::ViewerEvent{vs::event::Connecting{"Desk"}},
                                vs::ViewerEvent{vs::event::Waiting{"Waiting\u2026"}}}) {
    // Plays the part of the last picture's paint, which the round before has cleared.
    app.picture_rect = Rect{{0, 36}, {1280, 756}};
    events->send(std::move(leave));
    app.process_events(true, now, ops);
    events->send(vs::event::Live{"Desk"});
    app.process_events(true, now, ops);
    // The first frame of the new picture, before it is painted.
    app.input_pass({input::Moved{{640, 400}}, input::Button{MouseButton::Left, true, {640, 400}}}, Point{640, 400});
    // Being live is not enough: until the new picture is painted the rectangle is empty, and a
    // click mapped with the old one could land in the wrong place.
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(app.picture_rect);
  }
}

TEST_F(AppFixture, TheKeyboardIsLetGoAfterAMinuteWithoutInput) {
  using std::chrono::seconds;
  const auto t0 = Clock::now();
  app.process_events(true, t0, ops);
  EXPECT_FALSE(app.hold_keyboard) << "not live";
  events->send(vs::event::Live{"Desk"});
  // Live comes at 5 s, but the minute has been running since the frame at t0. That is why the
  // first two rows below change over between 59 and 60 s and not at 65 s.
  app.process_events(true, t0 + seconds(5), ops);
  EXPECT_TRUE(app.hold_keyboard) << "the idle time runs from the window's first frame";
  struct Step {
    int input_at;  // seconds, or -1 for none
    int frame_at;
    bool focused;
    bool held;
  };
  // The rows build on each other. Input at 201 s holds the keyboard through 260 s, and at 261 s
  // the full 60 seconds are over. Input at 262 s comes without the focus, yet it restarts the
  // time, so the keyboard is held at 263 s and let go at 322 s.
  const Step steps[] = {
      {-1, 59, true, true},   {-1, 60, true, false}, {-1, 200, true, false},
      {201, 201, true, true},  // the next input takes it again
      {-1, 260, true, true},  {-1, 261, true, false},
      {262, 262, false, false},  // not without the focus
      {-1, 263, true, true},  {-1, 322, true, false},
  };
  for (const Step& step : steps) {
    if (step.input_at >= 0) app.note_input(t0 + seconds(step.input_at));
    app.process_events(step.focused, t0 + seconds(step.frame_at), ops);
    EXPECT_EQ(app.hold_keyboard, step.held) << "at " << step.frame_at << " s";
    // Two separate switches: holding the keyboard needs recent input, while the capture of keys
    // follows the focus here.
    EXPECT_EQ(app.key_capture->load(), step.focused) << "keys still go while the keyboard is let go";
  }
}

TEST_F(AppFixture, ToolkitKeysOnlyWithoutTheHook) {
  go_live();
  app.input_pass({input::ModifiersChanged{Modifiers{false, true, false, false}}, input::Key{GLFW_KEY_C, true},
                  input::Key{GLFW_KEY_KP_ADD, true}, input::Key{GLFW_KEY_C, false},
                  input::ModifiersChanged{Modifiers{}}},
                 std::nullopt);
  // The change of flags is turned into ControlLeft, and the keypad's plus has no name and sends
  // nothing.
  EXPECT_EQ(sent(), (S{"ControlLeft down", "KeyC down", "KeyC up", "ControlLeft up"}));
  // With the hook in use the toolkit's own key events are ignored, or every key would be sent
  // twice.
  app.window_keys = true;
  app.input_pass({input::Key{GLFW_KEY_C, true}}, std::nullopt);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppFixture, AFramesButtonsAndKeysGoInTheirOrder) {
  // A click, keys from the hook and the wheel that came in one frame, as a
  // quick helper's on a busy computer do.
  go_live({{0, 0}, {1000, 500}});
  app.window_keys = true;
  app.input_pass({input::Moved{{250, 300}}, input::Button{MouseButton::Left, true, {250, 300}},
                  input::Button{MouseButton::Left, false, {250, 300}}, input::HookKey{"KeyA", true},
                  input::HookKey{"KeyA", false}, input::Button{MouseButton::Right, true, {500, 250}},
                  input::HookKey{"Tab", true}, input::Button{MouseButton::Right, false, {500, 250}},
                  input::HookKey{"Tab", false}, input::Wheel{0, 1, WheelUnit::lines}},
                 Point{500, 250});
  // Only Moved events make a move. The right press carries its own position, so no move is sent
  // before it, even though the pointer ended at (500, 250) and the last Moved was at (250, 300).
  EXPECT_EQ(sent(), (S{"move 0.2500 0.6000", "button left down 0.2500 0.6000", "button left up 0.2500 0.6000",
                       "KeyA down", "KeyA up", "button right down 0.5000 0.5000", "Tab down",
                       "button right up 0.5000 0.5000", "Tab up", "wheel -0 -40"}));
}

TEST_F(AppFixture, EventsTitleAndKeysFromTheHook) {
  const auto now = Clock::now();
  app.process_events(true, now, ops);
  EXPECT_TRUE(titles.empty()) << "the title waits for the PIN or the picture";
  EXPECT_FALSE(app.key_capture->load());
  events->send(vs::event::Connecting{"Desk"});
  app.process_events(true, now, ops);
  EXPECT_EQ(std::get<state::Progress>(app.state).text, "Connecting to Desk\u2026");
  EXPECT_TRUE(titles.empty());
  events->send(vs::event::Live{"Desk"});
  events->send(vs::event::Screen{1920, 1080, "", "macOS"});
  // Both events are taken in one call, and the input pass comes after it. In the opposite order
  // the first key would still go out under the old swap mode.
  app.process_events(true, now, ops);
  app.input_pass({input::HookKey{"ControlLeft", true}}, std::nullopt);
  EXPECT_EQ(titles, (S{"Desk \u00B7 tolvexan"}));
  EXPECT_EQ(app.peer_label, "Desk") << "an empty screen name keeps the label";
  EXPECT_TRUE(app.key_capture->load());
  EXPECT_EQ(app.keys.swap_mode, KeySwapMode::macos) << "the swap follows the events of the same frame";
  EXPECT_EQ(sent(), (S{"MetaLeft down"})) << "before the first picture too";
  // Losing the focus with a key held: one release-all, and capture off.
  app.process_events(false, now, ops);
  // Without the focus the releases of held keys may never reach this window, so a single message
  // lets go of everything.
  EXPECT_EQ(sent(), (S{"release all"}));
  EXPECT_FALSE(app.key_capture->load());
  app.process_events(true, now, ops);
  app.process_events(false, now, ops);
  EXPECT_TRUE(sent().empty()) << "nothing held, nothing sent";
  // An os that differs in any way leaves the swap off.
  events->send(vs::event::Screen{1920, 1080, "Mac", "macos"});
  app.process_events(true, now, ops);
  EXPECT_EQ(app.keys.swap_mode, KeySwapMode::none);
  EXPECT_EQ(app.peer_label, "Mac");
  EXPECT_EQ(titles.back(), "Mac \u00B7 tolvexan");
  // Interrupted keeps the state.
  events->send(vs::event::Interrupted{});
  app.process_events(true, now, ops);
  // The interruption is a flag next to the state, not a state of its own, so the session still
  // counts as live and only the header's wording changes.
  EXPECT_TRUE(app.live());
  EXPECT_TRUE(app.reconnecting);
  EXPECT_EQ(header_state(app.state, app.reconnecting).word, "interrupted, reconnecting\u2026");
}

TEST_F(AppFixture, EndedReleasesFirstAndToastsExpire) {
  go_live();
  app.input_pass({input::HookKey{"ShiftLeft", true}}, std::nullopt);
  const auto t0 = Clock::now();
  events->send(vs::event::Clipboard{});
  app.process_events(true, t0, ops);
  ASSERT_TRUE(app.toast);
  app.process_events(true, t0 + std::chrono::seconds(2), ops);
  events->send(vs::event::Clipboard{});
  app.process_events(true, t0 + std::chrono::seconds(2), ops);
  // A notice lasts 2.5 seconds. The first alone would have gone at 2.5 s; the second, at 2 s,
  // moves the end to 4.5 s, so it is still there at 4.4 s.
  app.process_events(true, t0 + std::chrono::milliseconds(4400), ops);
  EXPECT_TRUE(app.toast) << "a second notice restarts the time";
  app.process_events(true, t0 + std::chrono::milliseconds(4500), ops);
  EXPECT_FALSE(app.toast);
  events->send(vs::event::Ended{"They stopped sharing their screen."});
  app.process_events(true, t0, ops);
  // The key held from the hook is released while ending, so it doesn't stay down on the other
  // computer.
  EXPECT_EQ(sent(), (S{"ShiftLeft down", "release all"}));
  EXPECT_TRUE(app.ended());
  EXPECT_EQ(header_state(app.state, false).word, "disconnected");
  // Closed after the end: no end command and no wait.
  app.on_exit();
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppFixture, ClosingWhileLiveSendsTheEndAndWaitsBounded) {
  go_live();
  // Plays the session on a thread of its own, because on_exit blocks until it is answered. The
  // command receiver belongs to this thread until the join, so sent() must not be called
  // meanwhile.
  std::thread session([this] {
    for (;;) {
      auto c = commands.recv_blocking(std::chrono::seconds(5));
      // An empty result means that no command came in time or the channel closed. The loop ends
      // then too, so the join can't hang.
      if (!c || std::holds_alternative<vs::command::End>(*c)) break;
    }
    // An event of another kind comes first: the wait has to read past it and stop only at Ended.
    events->send(vs::event::Stats{"OpenH264", 30, 100, 0});
    events->send(vs::event::Ended{"You ended the session."});
  });
  app.on_exit(std::chrono::seconds(5));
  // Joining before the next check makes sure both events were sent, so an empty channel means
  // on_exit took them both.
  session.join();
  EXPECT_FALSE(app.events.try_recv()) << "the wait stopped at the Ended event";
  // A session that never answers: the wait ends at its limit.
  const auto start = Clock::now();
  app.on_exit(std::chrono::milliseconds(50));
  // The limit is 50 ms; the wide margin keeps a busy computer from failing the test.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(AppFixture, WindowCommandsByState) {
  namespace wc = window_command;
  const std::vector<proto::DisplayInfo> two{{0, "A", 1280, 720, true}, {1, "B", 1920, 1080, false}};
  // The state is brought about by an event, as a session would do it, and the commands then run in
  // order. What goes to the session and what is asked of the window are checked apart.
  struct Case {
    const char* what;
    vs::ViewerEvent state;  // brings the app into the state
    std::vector<WindowCommand> commands;
    S sent;
    S asked;
  };
  // A choice of display goes out only while live, and a PIN is trimmed before it is sent, so a
  // blank one leaves just the prefix "pin ". The size is asked for once per app: while in full
  // screen the picture is passed over without using up that one time, so the first one afterwards
  // still counts, 720 + 36 = 756 high.
  const Case cases[] = {
      {"Disconnect while live", vs::event::Live{"Desk"}, {wc::Disconnect{}}, S{"end"}, S{}},
      {"Disconnect while connecting", vs::event::Connecting{"Desk"}, {wc::Disconnect{}}, S{"end"}, S{}},
      {"Disconnect at the PIN", vs::event::PinRequired{"Desk", std::nullopt}, {wc::Disconnect{}}, S{"end"}, S{}},
      {"a display while live", vs::event::Live{"Desk"}, {wc::ChooseDisplay{1}}, S{"display 1"}, S{}},
      {"a display at the PIN", vs::event::PinRequired{"Desk", std::nullopt}, {wc::ChooseDisplay{1}}, S{}, S{}},
      {"a display once ended", vs::event::Ended{"The session ended."}, {wc::ChooseDisplay{1}}, S{}, S{}},
      {"the PIN, trimmed", vs::event::PinRequired{"Desk", "Wrong PIN."}, {wc::SubmitPin{"  1234 "}}, S{"pin 1234"},
       S{}},
      {"the PIN after the answer came", vs::event::Live{"Desk"}, {wc::SubmitPin{"1234"}}, S{"pin 1234"}, S{}},
      {"blank PIN", vs::event::PinRequired{"Desk", std::nullopt}, {wc::SubmitPin{" \t"}}, S{"pin "}, S{}},
      {"full screen and back", vs::event::Live{"Desk"}, {wc::FullScreen{true}, wc::FullScreen{false}}, S{},
       S{"full screen", "leave full screen"}},
      {"full screen once ended", vs::event::Ended{"The session ended."}, {wc::FullScreen{true}}, S{},
       S{"full screen"}},
      {"Close once ended", vs::event::Ended{"The session ended."}, {wc::Close{}}, S{}, S{"close"}},
      {"the first picture only", vs::event::Live{"Desk"},
       {wc::SizeToPicture{1920, 1080}, wc::SizeToPicture{1280, 720}}, S{}, S{"size 1568x918"}},
      {"a small first picture", vs::event::Live{"Desk"}, {wc::SizeToPicture{320, 200}}, S{}, S{"size 480x306"}},
      {"the first picture waits for full screen to end", vs::event::Live{"Desk"},
       {wc::FullScreen{true}, wc::SizeToPicture{1280, 720}, wc::FullScreen{false}, wc::SizeToPicture{1280, 720},
        wc::SizeToPicture{1280, 720}},
       S{}, S{"full screen", "leave full screen", "size 1280x756"}},
  };
  for (const Case& c : cases) {
    fresh_app();
    // The list with display 0 as current arrives before the state. Choosing display 1 only sends
    // the wish, so the current one is still 0 at the end.
    events->send(vs::event::Displays{two, 0});
    events->send(c.state);
    app.process_events(true, Clock::now(), ops);
    for (const WindowCommand& command : c.commands) app.run_command(command, ops);
    EXPECT_EQ(sent(), c.sent) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(app.current_display, 0u) << c.what << ": the host's report moves the display";
  }
}

TEST_F(AppFixture, ASubmittedPinWaitsForTheSessionsAnswer) {
  const auto now = Clock::now();
  events->send(vs::event::PinRequired{"Desk", "Wrong PIN. 2 tries left."});
  app.process_events(true, now, ops);
  // Refers to the entry inside the app's state, so the checks after the command see what the
  // command changed in it.
  auto& pin = std::get<state::PinEntry>(app.state);
  pin.typed = " 246810";
  EXPECT_FALSE(app.animating());
  app.run_command(window_command::SubmitPin{pin.typed}, ops);
  EXPECT_EQ(sent(), (S{"pin 246810"}));
  EXPECT_TRUE(pin.submitted);
  EXPECT_FALSE(pin.error) << "the last try's error goes with the new try";
  EXPECT_EQ(pin.typed, " 246810") << "the field keeps what was typed";
  EXPECT_TRUE(app.animating()) << "the spinner turns until the answer";
  // A wrong PIN again: an empty field that takes the keyboard, with the error.
  events->send(vs::event::PinRequired{"Desk", "Wrong PIN. 1 try left."});
  app.process_events(true, now, ops);
  // Fetched again because the new event starts a new entry: the typed text is gone and the
  // submitted mark is cleared.
  const auto& again = std::get<state::PinEntry>(app.state);
  EXPECT_EQ(again.typed, "");
  EXPECT_EQ(again.error, "Wrong PIN. 1 try left.");
  EXPECT_FALSE(again.submitted);
  EXPECT_TRUE(again.focus_pin);
}

TEST_F(AppFixture, TheCtrlBoxTurnsTheMacSwapFromTheNextFrame) {
  const auto now = Clock::now();
  events->send(vs::event::Live{"Mac"});
  events->send(vs::event::Screen{1920, 1080, "Mac", "macOS"});
  app.process_events(true, now, ops);
  EXPECT_EQ(app.keys.swap_mode, KeySwapMode::macos);
  // The command only stores the choice. The swap mode is worked out again in process_events, so it
  // takes a further frame to change, here and when the box is ticked again.
  app.run_command(window_command::CtrlAsCmd{false}, ops);
  EXPECT_TRUE(app.ctrl_as_cmd_off);
  app.process_events(true, now, ops);
  app.input_pass({input::HookKey{"ControlLeft", true}}, std::nullopt);
  EXPECT_EQ(app.keys.swap_mode, KeySwapMode::none);
  EXPECT_EQ(sent(), (S{"ControlLeft down"}));
  app.run_command(window_command::CtrlAsCmd{true}, ops);
  app.process_events(true, now, ops);
  EXPECT_EQ(app.keys.swap_mode, KeySwapMode::macos);
}

TEST(ViewerTexts, StatisticsHeaderAndPin) {
  const StatsLine stats{"OpenH264", 29.4, 1875.2, 0};
  EXPECT_EQ(stats_text(stats, std::nullopt), "29 fps \u00B7 1875 kbps");
  EXPECT_EQ(stats_hover_text(stats, std::nullopt), "Decoder: OpenH264.");
  const vs::event::Quality quality{3000, 2400, 30};
  // The three numbers are the estimated link rate, the target rate and the highest frame rate; the
  // short text shows just the target.
  EXPECT_EQ(stats_text(stats, quality), "29 fps \u00B7 1875 kbps of 2400");
  EXPECT_EQ(stats_hover_text(stats, quality),
            "The other computer aims at 2400 kbps and up to 30 fps; the link is estimated at 3000 kbps. Decoder: "
            "OpenH264.");
  // Rounding half up would give 29 and 11 here.
  EXPECT_EQ(stats_text(StatsLine{"x", 28.5, 10.5, 0}, std::nullopt), "28 fps \u00B7 10 kbps") << "ties to even";

  EXPECT_EQ(header_state(state::Progress{"x"}, false).dot, rgb(0xFFC857));
  // A reconnecting flag has no effect at the PIN; it changes the header only for a live session.
  EXPECT_EQ(header_state(state::PinEntry{}, true).word, "");
  EXPECT_EQ(header_state(state::Live{}, false).dot, rgb(0x15F2FD));
  EXPECT_EQ(header_state(state::Live{}, true).dot, rgb(0xFF8A80));
  EXPECT_EQ(header_state(state::Ended{"x"}, false).dot, rgb(0x5B6875));

  EXPECT_EQ(trim_pin("  1234 "), "1234");
  // An em space and a no-break space, both in UTF-8, are trimmed as well, while the space between
  // the digits stays. The literal is split because "12" directly after \x83 would be read as more
  // hex digits of the same escape.
  EXPECT_EQ(trim_pin("\xE2\x80\x83" "12 34\t\xC2\xA0"), "12 34");
  EXPECT_EQ(trim_pin("   "), "");
}

}  // namespace
}  // namespace tolvexan::desktop::ui::viewer
