// Drawing the mouse pointer into a captured picture.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvexan::host {

// A pointer shape as the capture reports it.
struct PointerShape {
  enum Type : std::uint32_t {
    monochrome = 1,    // AND mask rows, then as many XOR mask rows, 1 bit a pixel
    color = 2,         // B, G, R, A rows; straight alpha
    masked_color = 4,  // B, G, R, mask rows: mask set XORs, clear replaces
  };
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for monochrome: both masks, so twice the drawn height
  std::uint32_t pitch = 0;   // bytes from one row to the next
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::vector<std::uint8_t> buffer;
};

// Draws `shape` with its top-left corner at (x, y) of a tightly packed BGRA
// picture, clipped to it. Mask bytes beyond the buffer read as 0; colour
// pixels whose four bytes are not all in the buffer are skipped; the
// picture's fourth byte is never changed; other shape types draw nothing.
void draw_pointer_shape(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        const PointerShape& shape, std::int32_t x, std::int32_t y);

}  // namespace tolvexan::host
