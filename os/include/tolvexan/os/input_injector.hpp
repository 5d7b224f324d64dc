// Synthetic pointer and keyboard input on the local X display (XTest).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tolvexan/os/screen_rect.hpp"

namespace tolvexan::os {

enum class PointerButton { left, middle, right, back, forward };

class InputInjector {
 public:
  // `display` empty: the DISPLAY variable. Fails when the display cannot be
  // opened or has no XTest extension.
  static Result<InputInjector> open(const std::string& display = {});

  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) noexcept;
  ~InputInjector();  // gives borrowed keycodes their empty mapping back

  // The primary monitor (RandR), else the whole screen.
  ScreenRect primary_monitor() const;
  // The whole root window, read afresh.
  ScreenRect virtual_desktop() const;

  // Absolute pointer position in root-window pixels, limited to the screen.
  Result<void> move_pointer(std::int32_t x, std::int32_t y);
  // Back and forward are the buttons 8 and 9.
  Result<void> button(PointerButton button, bool down);
  // Wheel notches: positive `down` scrolls down (button 5, negative: 4),
  // positive `right` scrolls right (7, negative: 6); vertical goes first.
  Result<void> scroll(std::int32_t down, std::int32_t right);
  // A key by its Linux input event code (the X keycode is that code + 8).
  Result<void> key(std::uint16_t linux_code, bool down);
  // Types UTF-8 text: tab and line feed as the Tab and Return keys, every
  // other character through a spare keycode mapped to its keysym.
  Result<void> text(std::string_view utf8);

 private:
  struct Impl;
  explicit InputInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexan::os
