/*
 * Combines a pointer shape with a BGRA picture pixel by pixel: the loops clip to the picture, then
 * the shape type decides how the three colour bytes change. Monochrome shapes read two bit masks
 * through bit_at; the other types read four bytes a pixel.
 */
#include "host/capture/pointer_shape.hpp"

namespace tolvexan::host {

namespace {

int bit_at(const std::vector<std::uint8_t>& buf, std::size_t row_start, std::uint32_t column) {
  std::size_t index = row_start + column / 8;
  if (index >= buf.size()) return 0;
  // The leftmost pixel is the highest bit: column 10 reads bit 5 of the row's second byte.
  return (buf[index] >> (7 - column % 8)) & 1;
}

}  // namespace

void draw_pointer_shape(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        const PointerShape& shape, std::int32_t x, std::int32_t y) {
  if (shape.type != PointerShape::monochrome && shape.type != PointerShape::color &&
      shape.type != PointerShape::masked_color) {
    return;
  }
  std::uint32_t rows = shape.type == PointerShape::monochrome ? shape.height / 2 : shape.height;
  const std::size_t pitch = shape.pitch;
  for (std::uint32_t row = 0; row < rows; ++row) {
    // Signed 64-bit arithmetic keeps a negative corner negative when the unsigned row is added.
    std::int64_t py = std::int64_t{y} + row;
    if (py < 0 || py >= height) continue;
    for (std::uint32_t col = 0; col < shape.width; ++col) {
      std::int64_t px = std::int64_t{x} + col;
      if (px < 0 || px >= width) continue;
      std::uint8_t* p = pixels + (static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 4;
      if (shape.type == PointerShape::monochrome) {
        int a = bit_at(shape.buffer, row * pitch, col);
        // The XOR mask starts `rows` rows further down: with a shape height of 64, drawn row 0
        // pairs with row 32.
        int xr = bit_at(shape.buffer, (row + rows) * pitch, col);
        for (int c = 0; c < 3; ++c) {
          if (a) {
            if (xr) p[c] ^= 0xff;
          } else {
            p[c] = xr ? 0xff : 0;
          }
        }
        continue;
      }
      std::size_t at = row * pitch + std::size_t{col} * 4;
      if (at + 4 > shape.buffer.size()) continue;
      const std::uint8_t* s = &shape.buffer[at];
      if (shape.type == PointerShape::color) {
        unsigned alpha = s[3];
        for (int c = 0; c < 3; ++c) {
          // Integer blend, rounded down: 200 over 100 at alpha 128 gives (25600 + 12700) / 255 =
          // 150.
          p[c] = static_cast<std::uint8_t>((s[c] * alpha + p[c] * (255 - alpha)) / 255);
        }
      } else if (s[3] != 0) {
        for (int c = 0; c < 3; ++c) p[c] ^= s[c];
      } else {
        for (int c = 0; c < 3; ++c) p[c] = s[c];
      }
    }
  }
}

}  // namespace tolvexan::host
