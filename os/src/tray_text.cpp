/*
 * Draws UTF-8 text into 32-bit pixels with FreeType. The text is split into code points, each is
 * matched to the first font that has it, and its grey coverage is blended between two colours.
 * Measuring and drawing pick faces the same way and advance a pen in 1/64 pixel units. Faces load
 * into one glyph slot each, so a painter's calls must not overlap.
 */
#include "tray_text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <utility>

namespace tolvexan::os::detail {

// Moves each channel of a 0xRRGGBB colour to its own shift: with red at 0, green at 8 and blue at
// 16, 0x112233 becomes 0x332211.
std::uint32_t PixelFormat::pack(std::uint32_t rgb) const {
  return (((rgb >> 16) & 0xFFu) << red_shift) | (((rgb >> 8) & 0xFFu) << green_shift) | ((rgb & 0xFFu) << blue_shift);
}

std::uint32_t PixelFormat::blend(std::uint32_t fg, std::uint32_t bg, unsigned coverage) const {
  auto mix = [coverage](std::uint32_t f, std::uint32_t b) {
    // Adding 127 rounds to nearest: 100 over 0 at coverage 127 is 12700 / 255, which gives 50 and
    // not 49.
    return (f * coverage + b * (255 - coverage) + 127) / 255;
  };
  const std::uint32_t r = mix((fg >> 16) & 0xFF, (bg >> 16) & 0xFF);
  const std::uint32_t g = mix((fg >> 8) & 0xFF, (bg >> 8) & 0xFF);
  const std::uint32_t b = mix(fg & 0xFF, bg & 0xFF);
  return pack((r << 16) | (g << 8) | b);
}

struct TextPainter::Impl {
  struct Face {
    // Must outlive `ft`: FreeType reads the font from this memory for as long as the face is open.
    MenuFont font;
    FT_Face ft = nullptr;
    bool tried = false;  // opened on first need: most texts never need the fallbacks
  };
  FT_Library library = nullptr;
  std::vector<Face> faces;
  int pixel_size = 0;
  ~Impl() {
    // Faces go before the library, since FT_Done_FreeType destroys those still open and their
    // pointers would dangle.
    for (Face& f : faces)
      if (f.ft != nullptr) FT_Done_Face(f.ft);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  // One attempt per font: a failure leaves `ft` null, and later calls return that null without
  // trying again.
  FT_Face open(Face& f) {
    if (f.tried) return f.ft;
    f.tried = true;
    if (f.font.file.empty() ||
        FT_New_Memory_Face(library, f.font.file.data(), static_cast<FT_Long>(f.font.file.size()), f.font.face, &f.ft) !=
            0) {
      f.ft = nullptr;
      return nullptr;
    }
    if (FT_Set_Pixel_Sizes(f.ft, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
      FT_Done_Face(f.ft);
      f.ft = nullptr;
    }
    return f.ft;
  }

  // The first face that has the character, else the first face (its
  // replacement glyph).
  FT_Face face_for(std::uint32_t cp) {
    for (Face& f : faces) {
      FT_Face ft = open(f);
      // Index 0 means that the font lacks the character.
      if (ft != nullptr && FT_Get_Char_Index(ft, cp) != 0) return ft;
    }
    return faces.front().ft;
  }
};

TextPainter::TextPainter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextPainter::~TextPainter() = default;

std::unique_ptr<TextPainter> TextPainter::create(const std::vector<MenuFont>& fonts, int pixel_size) {
  if (fonts.empty() || pixel_size <= 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
  impl->pixel_size = pixel_size;
  for (const MenuFont& f : fonts) impl->faces.push_back({f});
  // The first face must open here, because the metrics and face_for's fallback use it without a
  // null check.
  if (impl->open(impl->faces.front()) == nullptr) return nullptr;
  return std::unique_ptr<TextPainter>(new TextPainter(std::move(impl)));
}

int TextPainter::ascent() const { return static_cast<int>(impl_->faces.front().ft->size->metrics.ascender >> 6); }
int TextPainter::line_height() const { return static_cast<int>(impl_->faces.front().ft->size->metrics.height >> 6); }

int TextPainter::width(std::string_view utf8) {
  long advance = 0;
  for_each_code_point(utf8, [&](std::uint32_t cp) {
    FT_Face face = impl_->face_for(cp);
    if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) == 0) advance += face->glyph->advance.x;
  });
  // Converted once, after the sum: two advances of 480 units make 15 pixels, where converting each
  // would give 14.
  return static_cast<int>(advance >> 6);
}

void TextPainter::draw(std::span<std::uint32_t> pixels, int width, int height, int x, int baseline,
                       std::string_view utf8, std::uint32_t fg, std::uint32_t bg, const PixelFormat& format) {
  long pen = static_cast<long>(x) << 6;
  for_each_code_point(utf8, [&](std::uint32_t cp) {
    FT_Face face = impl_->face_for(cp);
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    // The pen still moves past such a glyph, which keeps the text as long as width() measured it.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) {  // only grey coverage is drawn
      pen += g->advance.x;
      return;
    }
    const int left = static_cast<int>(pen >> 6) + g->bitmap_left;
    // bitmap_top counts upwards from the baseline: with the baseline at 12 and a top of 9, the
    // glyph starts in row 3.
    const int top = baseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      const int py = top + static_cast<int>(row);
      if (py < 0 || py >= height) continue;
      for (unsigned col = 0; col < bm.width; ++col) {
        const int px = left + static_cast<int>(col);
        if (px < 0 || px >= width) continue;
        // Rows are `pitch` bytes apart, which can be more than the glyph's width.
        const unsigned coverage = bm.buffer[static_cast<long>(row) * bm.pitch + col];
        if (coverage == 0) continue;
        // Mixes with `bg`, not with the pixel already there, so the area should have been filled
        // with `bg` before.
        pixels[static_cast<std::size_t>(py) * width + px] = format.blend(fg, bg, coverage);
      }
    }
    pen += g->advance.x;
  });
}

}  // namespace tolvexan::os::detail
