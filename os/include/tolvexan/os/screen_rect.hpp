// A rectangle of the X screen, as capture and input both speak of it.
#pragma once

#include <cstdint>

namespace tolvexan::os {

// A rectangle in root-window pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

}  // namespace tolvexan::os
