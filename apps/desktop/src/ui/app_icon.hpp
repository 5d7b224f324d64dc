// The program's icon: the window icon and the heading's texture.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

struct GLFWwindow;

namespace tolvexan::desktop::ui {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // unmultiplied, row after row
};

// Decodes a PNG into RGBA bytes, four per pixel.
Result<IconImage> decode_png(std::span<const std::uint8_t> png);

// Sets the 256 x 256 icon as the window's icon; a picture that does not
// decode is logged ("app icon: {}") and the window keeps the default icon.
void load_app_icon(GLFWwindow* window);

// The heading's texture (the 64 x 64 icon), made once per window on first
// use; nothing when the picture does not decode.
std::optional<ImTextureID> app_icon_texture();
// Frees the heading's texture; the GL context must be current.
void release_app_icon_texture();

}  // namespace tolvexan::desktop::ui
