// Text for the tray's menu and tooltip, drawn with FreeType into 32-bit
// pixels. Internal to os/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tolvexan/os/tray.hpp"

namespace tolvexan::os::detail {

struct PixelFormat {
  int red_shift = 16, green_shift = 8, blue_shift = 0;
  std::uint32_t pack(std::uint32_t rgb) const;
  std::uint32_t blend(std::uint32_t fg_rgb, std::uint32_t bg_rgb, unsigned coverage) const;  // coverage 0..255
};

class TextPainter {
 public:
  // Each character from the first of `fonts` that has it; the first font
  // gives the line's metrics. None when the first font does not load.
  static std::unique_ptr<TextPainter> create(const std::vector<MenuFont>& fonts, int pixel_size);
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  int width(std::string_view utf8);
  int ascent() const;
  int line_height() const;
  // Draws on `pixels` (width x height, row-major), baseline at `baseline`.
  void draw(std::span<std::uint32_t> pixels, int width, int height, int x, int baseline, std::string_view utf8,
            std::uint32_t fg_rgb, std::uint32_t bg_rgb, const PixelFormat& format);

 private:
  struct Impl;
  explicit TextPainter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The code points of a UTF-8 text; a broken sequence gives U+FFFD.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((b >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
    }
    f(cp);
    i += n;
  }
}

}  // namespace tolvexan::os::detail
