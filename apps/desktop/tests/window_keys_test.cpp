// The main window's screens worked by the keyboard alone, frame by frame as
// the window draws them: the keys reach the toolkit as the window hands
// them on (a press in one frame, its release in the next, a character a
// frame), and what the screens' fields hold afterwards is read back.
#include <gtest/gtest.h>

#include <imgui.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "desktop/ui/input_relay.hpp"
#include "desktop/ui/main/main_view.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"

namespace tolvexan::desktop::ui {
namespace {

namespace mw = main_window;

struct Keyboard {
  Keyboard() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The keys as GLFW names them, as the window's platform layer maps them.
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    install_fonts(io, 1.0f);
    relay.toolkit_key = [](GLFWwindow*, int key, int, int action, int) {
      ImGui::GetIO().KeysDown[key] = action != GLFW_RELEASE;
    };
    relay.toolkit_char = [](GLFWwindow*, unsigned int c) { ImGui::GetIO().AddInputCharacter(c); };
  }
  ~Keyboard() { ImGui::DestroyContext(); }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // One frame of the window's body; drawn again while the atlas takes
  // characters that the frame needed, as the window does.
  std::optional<mw::WindowCommand> frame(mw::Screen& screen) {
    ImGuiIO& io = ImGui::GetIO();
    std::optional<mw::WindowCommand> command;
    relay.deliver(nullptr);
    for (int tries = 0; tries < 4; ++tries) {
      io.DisplaySize = {mw::kNormalWidth, mw::kNormalHeight};
      io.DeltaTime = 1.0f / 60;
      io.MousePos = {-FLT_MAX, -FLT_MAX};
      ImGui::NewFrame();
      begin_whole_window("main");
      command = mw::draw_window_body(screen, mw::ViewContext{}, nullptr, nullptr);
      ImGui::End();
      ImGui::Render();
      if (!fonts_pending()) break;
      refresh_fonts(io, 1.0f);
    }
    if (command) {
      commands.push_back(*command);
      if (on_command) on_command(screen, *command);
    }
    return command;
  }

  void frames(mw::Screen& screen, int n) {
    for (int i = 0; i < n; ++i) frame(screen);
  }

  // A key pressed in one frame and let go in the next, then a frame more.
  void key(mw::Screen& screen, int glfw_key, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeysDown[glfw_key] = true;
    frame(screen);
    io.KeysDown[glfw_key] = false;
    frame(screen);
    io.KeyShift = false;
    frame(screen);
  }

  // A character a frame.
  void type(mw::Screen& screen, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const char32_t c = base::utf8::next(text, at);
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned int>(c));
      frame(screen);
    }
    frame(screen);
  }

  // Keys typed all at once, faster than frames (a busy machine, a tool
  // typing), handed on by the window's relay; the frames go on until the
  // relay has handed on the last, and a few more. '\n' is Return, '\b'
  // Backspace.
  void burst(mw::Screen& screen, std::string_view text) {
    for (const char c : text) {
      const int code = c == '\n' ? GLFW_KEY_ENTER : c == '\b' ? GLFW_KEY_BACKSPACE : c;
      relay.queue.push_back({InputRelay::Kind::key, code, 0, GLFW_PRESS, 0});
      if (code == c) relay.queue.push_back({InputRelay::Kind::character, 0, 0, 0, 0, static_cast<unsigned int>(c)});
      relay.queue.push_back({InputRelay::Kind::key, code, 0, GLFW_RELEASE, 0});
    }
    for (int i = 0; i < 200 && !relay.queue.empty(); ++i) frame(screen);
    ASSERT_TRUE(relay.queue.empty());
    frames(screen, 3);
  }

  InputRelay relay;
  std::vector<mw::WindowCommand> commands;
  // Called with each command as the frame makes it, before the next frame.
  std::function<void(mw::Screen&, const mw::WindowCommand&)> on_command;
};

template <class S>
S& as(mw::Screen& screen) {
  return std::get<S>(screen);
}

bool made(const std::vector<mw::WindowCommand>& commands, mw::CommandKind kind) {
  for (const auto& c : commands)
    if (c.kind == kind) return true;
  return false;
}

// Each refusal leaves the form as it was, with its error: the field that
// had the keyboard goes on taking keys, and typing the correction there
// submits again. The PIN form's first field has the keyboard from the
// start, without a Tab.
TEST(KeyboardAlone, ARefusedFieldGoesOnTakingKeys) {
  Keyboard k;
  mw::Screen screen = mw::screen::RemoteOff{};
  k.frames(screen, 3);
  k.type(screen, "12345");
  EXPECT_EQ(as<mw::screen::RemoteOff>(screen).pin, "12345") << "the first field did not take the keyboard on opening";
  k.key(screen, GLFW_KEY_ENTER);  // on to the second field
  k.type(screen, "12345");
  k.key(screen, GLFW_KEY_ENTER);
  ASSERT_TRUE(made(k.commands, mw::CommandKind::TurnOn));
  k.commands.clear();
  as<mw::screen::RemoteOff>(screen).error = "A PIN has 6 to 12 digits, nothing else.";
  k.frames(screen, 2);
  k.key(screen, GLFW_KEY_BACKSPACE);
  k.type(screen, "56");
  EXPECT_EQ(as<mw::screen::RemoteOff>(screen).pin_again, "123456") << "the refused field took no more keys";
  // The first field, reached by Shift+Tab with its text selected, typed
  // over; the two differ.
  k.key(screen, GLFW_KEY_TAB, true);
  k.type(screen, "654321");
  EXPECT_EQ(as<mw::screen::RemoteOff>(screen).pin, "654321");
  k.key(screen, GLFW_KEY_ENTER);
  k.key(screen, GLFW_KEY_ENTER);
  ASSERT_TRUE(made(k.commands, mw::CommandKind::TurnOn));
  k.commands.clear();
  as<mw::screen::RemoteOff>(screen).error = "The two PINs differ.";
  k.frames(screen, 2);
  k.type(screen, "654321");
  EXPECT_EQ(as<mw::screen::RemoteOff>(screen).pin_again, "654321");
  k.key(screen, GLFW_KEY_ENTER);
  EXPECT_TRUE(made(k.commands, mw::CommandKind::TurnOn));

  // The code on the Connect screen, its field ringed by the keyboard.
  screen = mw::screen::Connect{"ann@example.org", "", std::vector<mw::Device>{}, std::nullopt};
  k.commands.clear();
  k.frames(screen, 3);
  k.key(screen, GLFW_KEY_TAB);        // Connect
  k.key(screen, GLFW_KEY_TAB, true);  // the field
  k.type(screen, "12345");
  k.key(screen, GLFW_KEY_ENTER);
  ASSERT_TRUE(made(k.commands, mw::CommandKind::ConnectCode));
  as<mw::screen::Connect>(screen).error = "The code has 12 digits.";
  k.frames(screen, 2);
  k.type(screen, "678");
  EXPECT_EQ(as<mw::screen::Connect>(screen).code, "12345678");
}

// Keys that come faster than frames reach the field that is taking the
// keyboard, in the frames right after Return moved it on to the next field
// or after a refused Return gave it back: the correction goes on from
// where the refused PIN ended, and goes through.
TEST(KeyboardAlone, KeysTypedRightAfterReturnReachTheNextField) {
  Keyboard k;
  mw::Screen screen = mw::screen::RemoteOff{};
  int refused = 0;
  k.on_command = [&refused](mw::Screen& s, const mw::WindowCommand& c) {
    auto& off = as<mw::screen::RemoteOff>(s);
    if (c.kind == mw::CommandKind::TurnOn && off.pin != off.pin_again) {
      off.error = "The two PINs differ.";
      ++refused;
    }
  };
  k.frames(screen, 3);
  k.burst(screen, "123456\n123457\n\b6\n");
  const auto& off = as<mw::screen::RemoteOff>(screen);
  EXPECT_EQ(off.pin, "123456");
  EXPECT_EQ(off.pin_again, "123456");
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(std::count_if(k.commands.begin(), k.commands.end(),
                          [](const auto& c) { return c.kind == mw::CommandKind::TurnOn; }),
            2);
}

// Rename opens its field with the whole name selected, and typing replaces
// it: a name that reads left to right or right to left, the first rename
// in the window or one after another.
TEST(KeyboardAlone, RenameTypesOverTheWholeName) {
  const std::string arabic = "\u062d\u0627\u0633\u0648\u0628 \u0627\u0644\u0645\u0643\u062a\u0628 2";
  const std::string hebrew = "\u05e9\u05dc\u05d5\u05dd 12";
  Keyboard k;
  mw::Screen screen = mw::screen::RemoteOn{"vm", "ann@example.org", {}, {}, true, true, mw::ServiceSetup::NoService};
  for (const std::string& typed : {arabic, hebrew, std::string("Office")}) {
    auto& on = as<mw::screen::RemoteOn>(screen);
    SCOPED_TRACE(on.name + " renamed to " + typed);
    k.frames(screen, 2);
    on.name_edit = on.name;  // Rename
    k.frames(screen, 3);
    k.type(screen, typed);
    EXPECT_EQ(*on.name_edit, typed);
    k.key(screen, GLFW_KEY_ENTER);
    ASSERT_TRUE(made(k.commands, mw::CommandKind::SaveName));
    k.commands.clear();
    on.name = *on.name_edit;  // saved
    on.name_edit.reset();
  }
}

}  // namespace
}  // namespace tolvexan::desktop::ui
