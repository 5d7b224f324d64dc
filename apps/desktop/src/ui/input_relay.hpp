#pragma once
// Input handed to the toolkit in the order it came, a frame at a time.
#include <imgui.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <deque>
#include <optional>
#include <vector>

#include "desktop/ui/keyboard_focus.hpp"
#include "desktop/ui/modifier_keys.hpp"

namespace tolvexan::desktop::ui {

// The toolkit reads keys and buttons as held or not once a frame, reads the
// pointer where it is when the frame starts, and acts on at most one key of
// a text field a frame, taking typed characters before keys. Input that
// comes faster than frames (a quick typist, a tool typing and clicking)
// would be lost or reordered: a click on the next field would take effect
// while the characters meant for this one still wait, and a press read with
// the moves after it would land where the pointer went (out of the window,
// even, when it left the window before the frame). So every key,
// character, button, pointer move and the pointer's entering and leaving
// the window are kept in one queue, in the order they came, and handed on
// up to the first press, character or button change of each frame; the
// pointer and buttons the toolkit sees are the queue's, not the live ones.
struct InputRelay {
  GLFWkeyfun toolkit_key = nullptr;
  GLFWcharfun toolkit_char = nullptr;
  GLFWmousebuttonfun toolkit_button = nullptr;
  GLFWcursorposfun toolkit_cursor = nullptr;
  GLFWscrollfun toolkit_scroll = nullptr;
  GLFWcursorenterfun toolkit_enter = nullptr;
  enum class Kind { key, character, button, cursor, scroll, enter };
  struct Item {
    Kind kind = Kind::key;
    int code = 0, scancode = 0, action = 0, mods = 0;  // key or button; entered or left
    unsigned int codepoint = 0;
    double x = 0, y = 0;  // pointer position or scroll offsets
  };
  std::deque<Item> queue;
  bool input_seen = false;
  // The pointer and buttons as of the input handed on so far.
  std::optional<ImVec2> pointer;
  std::array<bool, 5> held{};
  std::array<bool, 5> pressed{};

  static InputRelay*& current() {
    static InputRelay* relay = nullptr;
    return relay;
  }
  static void push(const Item& item) {
    if (InputRelay* r = current()) {
      r->input_seen = true;
      r->queue.push_back(item);
    }
  }
  static void on_key(GLFWwindow*, int key, int scancode, int action, int mods) {
    push(Item{Kind::key, key, scancode, action, mods});
  }
  static void on_char(GLFWwindow*, unsigned int c) { push(Item{Kind::character, 0, 0, 0, 0, c}); }
  static void on_button(GLFWwindow*, int b, int action, int mods) { push(Item{Kind::button, b, 0, action, mods}); }
  static void on_cursor(GLFWwindow*, double x, double y) { push(Item{Kind::cursor, 0, 0, 0, 0, 0, x, y}); }
  static void on_scroll(GLFWwindow*, double dx, double dy) { push(Item{Kind::scroll, 0, 0, 0, 0, 0, dx, dy}); }
  static void on_enter(GLFWwindow*, int entered) { push(Item{Kind::enter, entered}); }

  void install(GLFWwindow* w) {
    current() = this;
    toolkit_key = glfwSetKeyCallback(w, &InputRelay::on_key);
    toolkit_char = glfwSetCharCallback(w, &InputRelay::on_char);
    toolkit_button = glfwSetMouseButtonCallback(w, &InputRelay::on_button);
    toolkit_cursor = glfwSetCursorPosCallback(w, &InputRelay::on_cursor);
    toolkit_scroll = glfwSetScrollCallback(w, &InputRelay::on_scroll);
    toolkit_enter = glfwSetCursorEnterCallback(w, &InputRelay::on_enter);
  }

  // Before a frame: hands on what came, up to and including the first press,
  // character or button change. True when more is waiting for later frames.
  // A press of a key released earlier in the same frame waits for the next
  // one: the toolkit would see that key held in both frames, not pressed
  // (the second of two quick Tabs would be lost). While a text field is
  // taking the keyboard (a refused Return gives it back, Tab moves it on),
  // which the toolkit does a frame or two later, presses and characters
  // wait for it, and what came after them with them: handed on in those
  // frames they would reach no field and be lost.
  bool deliver(GLFWwindow* w) {
    std::vector<int> released;
    const bool typing_waits = keyboard_coming();
    while (!queue.empty()) {
      Item item = queue.front();
      // A key that GLFW still takes for held after its release was handed
      // on (below) comes again as a repeat: it is a new press.
      if (item.kind == Kind::key && item.action == GLFW_REPEAT && !key_down(item.code)) item.action = GLFW_PRESS;
      if (typing_waits && (item.kind == Kind::character || (item.kind == Kind::key && item.action != GLFW_RELEASE)))
        return true;
      if (item.kind == Kind::key && item.action == GLFW_PRESS &&
          std::find(released.begin(), released.end(), item.code) != released.end())
        return true;
      queue.pop_front();
      if (item.kind == Kind::key || item.kind == Kind::button) release_modifiers_up(w, item.mods);
      switch (item.kind) {
        case Kind::character:
          if (toolkit_char) toolkit_char(w, item.codepoint);
          return !queue.empty();
        case Kind::key:
          hand_on_key(w, item.code, item.scancode, item.action, item.mods);
          if (item.action == GLFW_PRESS) return !queue.empty();
          if (item.action == GLFW_RELEASE) released.push_back(item.code);
          break;
        case Kind::button:
          if (toolkit_button) toolkit_button(w, item.code, item.action, item.mods);
          if (item.code >= 0 && item.code < static_cast<int>(held.size())) {
            held[item.code] = item.action == GLFW_PRESS;
            if (item.action == GLFW_PRESS) pressed[item.code] = true;
          }
          return !queue.empty();
        case Kind::cursor:
          pointer = ImVec2(static_cast<float>(item.x), static_cast<float>(item.y));
          if (toolkit_cursor) toolkit_cursor(w, item.x, item.y);
          break;
        case Kind::scroll:
          if (toolkit_scroll) toolkit_scroll(w, item.x, item.y);
          break;
        case Kind::enter:
          if (toolkit_enter) toolkit_enter(w, item.code);
          break;
      }
    }
    return false;
  }

  // The keys handed on as pressed and not yet released.
  std::vector<int> keys_down;
  bool key_down(int key) const { return std::find(keys_down.begin(), keys_down.end(), key) != keys_down.end(); }
  void hand_on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
    if (action == GLFW_PRESS && !key_down(key)) keys_down.push_back(key);
    if (action == GLFW_RELEASE) std::erase(keys_down, key);
    if (toolkit_key) toolkit_key(w, key, scancode, action, mods);
  }

  // Each key and button event carries the modifiers that the X server
  // holds down as it comes. A modifier let go while another client had the
  // keyboard (Alt of an Alt+Tab that the window manager took, and that came
  // back to this same window, which never saw the focus leave) is held
  // still in the toolkit, for GLFW sends no release: it is released here,
  // before the event that shows it up.
  void release_modifiers_up(GLFWwindow* w, int mods) {
    for (const auto& m : kModifierKeys) {
      if ((mods & m.flag) != 0) continue;
      for (int key : {m.left, m.right}) {
        if (key != GLFW_KEY_UNKNOWN && key_down(key)) hand_on_key(w, key, 0, GLFW_RELEASE, mods);
      }
    }
  }

  // The window moved by (dx, dy) under a pointer that stayed: the pointer
  // handed on lies that much the other way within it (the window reports no
  // move of the pointer then).
  void window_moved(int dx, int dy) {
    if (pointer) pointer = ImVec2(pointer->x - static_cast<float>(dx), pointer->y - static_cast<float>(dy));
  }

  // After the platform's new frame, which read the live pointer and
  // buttons: the toolkit gets the ones of the input handed on.
  void apply(ImGuiIO& io) {
    const bool pointer_in = io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX;
    if (pointer && pointer_in) io.MousePos = *pointer;
    for (std::size_t i = 0; i < held.size(); ++i) {
      io.MouseDown[i] = held[i] || pressed[i];
      pressed[i] = false;
    }
  }
};

}  // namespace tolvexan::desktop::ui
