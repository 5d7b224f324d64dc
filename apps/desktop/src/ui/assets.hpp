// The files that the program carries in its image (see assets.S).
#pragma once

#include <cstdint>
#include <span>

namespace tolvexan::desktop::ui {

struct Assets {
  std::span<const std::uint8_t> poppins;
  std::span<const std::uint8_t> poppins_medium;
  std::span<const std::uint8_t> space_grotesk;
  std::span<const std::uint8_t> jetbrains_mono;
  std::span<const std::uint8_t> icon_256;  // PNG, 256 x 256 RGBA: the window icon
  std::span<const std::uint8_t> icon_64;   // PNG, 64 x 64 RGBA: the heading icon
};

const Assets& assets();

}  // namespace tolvexan::desktop::ui
