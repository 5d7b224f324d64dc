#include "desktop/ui/input_relay.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolvexan::desktop::ui {
namespace {

// The toolkit as it reads keys: held or not, once a frame. A key counts as
// pressed in a frame when it is held then and was not in the frame before.
struct HeldKeys {
  static HeldKeys*& current() {
    static HeldKeys* keys = nullptr;
    return keys;
  }
  std::map<int, bool> down, before;
  std::string typed;

  static void on_key(GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS) current()->down[key] = true;
    if (action == GLFW_RELEASE) current()->down[key] = false;
  }
  static void on_char(GLFWwindow*, unsigned int c) { current()->typed += static_cast<char>(c); }

  // One frame: the names of the keys pressed in it.
  std::string frame(InputRelay& relay, bool* more) {
    *more = relay.deliver(nullptr);
    std::string pressed;
    for (const auto& [key, held] : down) {
      if (held && !before[key]) pressed += key == GLFW_KEY_TAB ? "Tab " : key == GLFW_KEY_LEFT_SHIFT ? "Shift " : "? ";
    }
    before = down;
    return pressed;
  }
};

struct Fixture {
  HeldKeys keys;
  InputRelay relay;
  Fixture() {
    HeldKeys::current() = &keys;
    relay.toolkit_key = &HeldKeys::on_key;
    relay.toolkit_char = &HeldKeys::on_char;
    InputRelay::current() = &relay;
  }
  ~Fixture() {
    InputRelay::current() = nullptr;
    HeldKeys::current() = nullptr;
  }
  // `mods`: the modifiers held as the event comes, as the X server says.
  static void key(int code, int action, int mods = 0) { InputRelay::on_key(nullptr, code, 0, action, mods); }
};

// Keys that came faster than frames (a busy machine, a tool typing) are
// each seen pressed, in the order they came, whatever their timing.
TEST(InputRelay, EveryPressIsSeenWhenKeysComeFasterThanFrames) {
  Fixture f;
  // Tab, Tab, Shift+Tab all waiting before the first frame.
  for (int i = 0; i < 2; ++i) {
    Fixture::key(GLFW_KEY_TAB, GLFW_PRESS);
    Fixture::key(GLFW_KEY_TAB, GLFW_RELEASE);
  }
  Fixture::key(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS);
  Fixture::key(GLFW_KEY_TAB, GLFW_PRESS, GLFW_MOD_SHIFT);
  Fixture::key(GLFW_KEY_TAB, GLFW_RELEASE, GLFW_MOD_SHIFT);
  Fixture::key(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, GLFW_MOD_SHIFT);
  std::string seen;
  bool more = true;
  int frames = 0;
  while (more && frames < 20) {
    seen += f.keys.frame(f.relay, &more);
    ++frames;
  }
  EXPECT_EQ(seen, "Tab Tab Shift Tab ");
  EXPECT_FALSE(more);
  EXPECT_FALSE(f.keys.down[GLFW_KEY_TAB]);
  EXPECT_FALSE(f.keys.down[GLFW_KEY_LEFT_SHIFT]);
}

// Characters typed in a burst still come one a frame, and a release does
// not hold up a press of another key.
TEST(InputRelay, CharactersOneAFrameAndOtherKeysUnheld) {
  Fixture f;
  InputRelay::on_char(nullptr, 'a');
  InputRelay::on_char(nullptr, 'b');
  bool more = false;
  f.keys.frame(f.relay, &more);
  EXPECT_EQ(f.keys.typed, "a");
  EXPECT_TRUE(more);
  f.keys.frame(f.relay, &more);
  EXPECT_EQ(f.keys.typed, "ab");
  EXPECT_FALSE(more);

  Fixture::key(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS);
  EXPECT_EQ(f.keys.frame(f.relay, &more), "Shift ");
  Fixture::key(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, GLFW_MOD_SHIFT);
  Fixture::key(GLFW_KEY_TAB, GLFW_PRESS);
  EXPECT_EQ(f.keys.frame(f.relay, &more), "Tab ");  // in the same frame as Shift's release
  EXPECT_FALSE(more);
}

// Alt of an Alt+Tab that the window manager took and that came back to
// this same window: its release never comes, and the next key, which the
// server sends with no modifier held, lets it go in the toolkit too.
TEST(InputRelay, AModifierLetGoWhileTheKeyboardWasElsewhereIsReleased) {
  Fixture f;
  bool more = false;
  Fixture::key(GLFW_KEY_LEFT_ALT, GLFW_PRESS);
  f.keys.frame(f.relay, &more);
  ASSERT_TRUE(f.keys.down[GLFW_KEY_LEFT_ALT]);
  Fixture::key(GLFW_KEY_TAB, GLFW_PRESS);
  EXPECT_EQ(f.keys.frame(f.relay, &more), "Tab ");
  EXPECT_FALSE(f.keys.down[GLFW_KEY_LEFT_ALT]) << "Alt held in the toolkit after the server let it go";
  Fixture::key(GLFW_KEY_TAB, GLFW_RELEASE);
  // GLFW, which still takes Alt for held, reports its next press as a
  // repeat: a press all the same, and its release lets it go.
  Fixture::key(GLFW_KEY_LEFT_ALT, GLFW_REPEAT);
  f.keys.frame(f.relay, &more);
  EXPECT_TRUE(f.keys.down[GLFW_KEY_LEFT_ALT]);
  Fixture::key(GLFW_KEY_LEFT_ALT, GLFW_RELEASE, GLFW_MOD_ALT);
  f.keys.frame(f.relay, &more);
  EXPECT_FALSE(f.keys.down[GLFW_KEY_LEFT_ALT]);
  // A modifier that the server holds stays held.
  Fixture::key(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS);
  f.keys.frame(f.relay, &more);
  Fixture::key(GLFW_KEY_A, GLFW_PRESS, GLFW_MOD_CONTROL);
  f.keys.frame(f.relay, &more);
  EXPECT_TRUE(f.keys.down[GLFW_KEY_LEFT_CONTROL]);
  // The right Alt, AltGr on many keyboards, is not Alt to the X server: the
  // keys typed with it held come without Alt, and it stays held.
  Fixture::key(GLFW_KEY_RIGHT_ALT, GLFW_PRESS);
  f.keys.frame(f.relay, &more);
  Fixture::key(GLFW_KEY_Q, GLFW_PRESS);
  f.keys.frame(f.relay, &more);
  EXPECT_TRUE(f.keys.down[GLFW_KEY_RIGHT_ALT]) << "AltGr let go in the toolkit while held";
}

}  // namespace
}  // namespace tolvexan::desktop::ui
