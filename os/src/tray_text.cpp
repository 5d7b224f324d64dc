#include "tray_text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <utility>

namespace tolvexan::os::detail {

std::uint32_t PixelFormat::pack(std::uint32_t rgb) const {
  return (((rgb >> 16) & 0xFFu) << red_shift) | (((rgb >> 8) & 0xFFu) << green_shift) | ((rgb & 0xFFu) << blue_shift);
}

std::uint32_t PixelFormat::blend(std::uint32_t fg, std::uint32_t bg, unsigned coverage) const {
  auto mix = [coverage](std::uint32_t f, std::uint32_t b) {
    return (f * coverage + b * (255 - coverage) + 127) / 255;
  };
  const std::uint32_t r = mix((fg >> 16) & 0xFF, (bg >> 16) & 0xFF);
  const std::uint32_t g = mix((fg >> 8) & 0xFF, (bg >> 8) & 0xFF);
  const std::uint32_t b = mix(fg & 0xFF, bg & 0xFF);
  return pack((r << 16) | (g << 8) | b);
}

struct TextPainter::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Impl() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

TextPainter::TextPainter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextPainter::~TextPainter() = default;

std::unique_ptr<TextPainter> TextPainter::create(std::span<const std::uint8_t> font_file, int pixel_size) {
  if (font_file.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
  if (FT_New_Memory_Face(impl->library, font_file.data(), static_cast<FT_Long>(font_file.size()), 0, &impl->face) !=
      0) {
    return nullptr;
  }
  if (FT_Set_Pixel_Sizes(impl->face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return nullptr;
  return std::unique_ptr<TextPainter>(new TextPainter(std::move(impl)));
}

int TextPainter::ascent() const { return static_cast<int>(impl_->face->size->metrics.ascender >> 6); }
int TextPainter::line_height() const { return static_cast<int>(impl_->face->size->metrics.height >> 6); }

int TextPainter::width(std::string_view utf8) {
  long advance = 0;
  for_each_code_point(utf8, [&](std::uint32_t cp) {
    if (FT_Load_Char(impl_->face, cp, FT_LOAD_DEFAULT) == 0) advance += impl_->face->glyph->advance.x;
  });
  return static_cast<int>(advance >> 6);
}

void TextPainter::draw(std::span<std::uint32_t> pixels, int width, int height, int x, int baseline,
                       std::string_view utf8, std::uint32_t fg, std::uint32_t bg, const PixelFormat& format) {
  long pen = static_cast<long>(x) << 6;
  for_each_code_point(utf8, [&](std::uint32_t cp) {
    if (FT_Load_Char(impl_->face, cp, FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot g = impl_->face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int left = static_cast<int>(pen >> 6) + g->bitmap_left;
    const int top = baseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      const int py = top + static_cast<int>(row);
      if (py < 0 || py >= height) continue;
      for (unsigned col = 0; col < bm.width; ++col) {
        const int px = left + static_cast<int>(col);
        if (px < 0 || px >= width) continue;
        const unsigned coverage = bm.buffer[static_cast<long>(row) * bm.pitch + col];
        if (coverage == 0) continue;
        pixels[static_cast<std::size_t>(py) * width + px] = format.blend(fg, bg, coverage);
      }
    }
    pen += g->advance.x;
  });
}

}  // namespace tolvexan::os::detail
