// The windows' fonts: the four carried fonts and the system's fallback
// fonts, built into the toolkit's atlas only for the characters that the
// windows draw.
//
// A family is its own font, then Poppins, then JetBrains Mono (which holds
// the symbols and the Greek and Cyrillic letters that the others lack), then
// the fallback fonts of the system for the scripts that none of them has.
// The atlas starts with Latin-1 and the few symbols of the program's own
// texts; every other character joins it the first time a window draws it
// (names, addresses and reasons come from the other side, the server and the
// keyboard), and the atlas is built again before the next frame. The
// fallback files are mapped, not read, and only those that hold a character
// drawn so far take part in a build. FreeType answers which font has a
// character; the toolkit's own rasterizer builds the atlas.
//
// The atlas is built at the window's pixel density and measured in points:
// text and layout keep their sizes in points at any content scale, and the
// glyphs stay sharp.
#include <imgui.h>
#include <imgui_internal.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "base/log.hpp"
#include "desktop/ui/assets.hpp"
#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {
namespace {

constexpr const char* kFontLog = "tolvexan::ui::fonts";

// Every size the windows draw text at, by family.
struct WantedFont {
  Family family;
  float size;
  float spacing;
};
constexpr WantedFont kWantedFonts[] = {
    {Family::proportional, kBodySize, 0},  // the default font comes first
    {Family::proportional, 11.5f, 0},      {Family::proportional, kSmallSize, 0},
    {Family::proportional, 12.5f, 0},      {Family::proportional, 13.0f, 0},
    {Family::proportional, 13.5f, 0},      {Family::proportional, 15.0f, 0},
    {Family::medium, 12.5f, 0},            {Family::medium, 13.5f, 0},
    {Family::medium, kButtonSize, 0},      {Family::display, 11.5f, 2.1f},
    {Family::display, 15.0f, 0},           {Family::display, kHeadingSize, 0},
    {Family::display, 23.0f, -0.3f},       {Family::monospace, kMonospaceSize, 0},
    {Family::monospace, 15.0f, 0},
    // The main window's code cards, helper names and headings.
    {Family::monospace, 30.0f, 1.5f},      {Family::medium, 14.5f, 0},
    {Family::display, 17.0f, 0},           {Family::display, 19.0f, 0},
};

// The system's fonts for the scripts that the carried ones lack, in order
// of preference (Debian's fonts-noto-core, fonts-noto-cjk, fonts-dejavu-core
// and, for the emoji in black and white, fonts-symbola). A missing file is
// skipped.
struct FallbackFile {
  const char* path;
  int face;  // in a collection: the face to take
};
constexpr FallbackFile kFallbackFiles[] = {
    {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},  // the simplified Chinese face
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0},
};

// A font file that a face reads from: in the program's image, or mapped.
struct FontSource {
  std::span<const std::uint8_t> data;
  int face = 0;
  const char* path = nullptr;  // a fallback file; mapped on first use
  bool tried = false;          // the file was looked for
  FT_Face ft = nullptr;        // for asking which characters it has
  // A fallback's characters that no font before it has, by the size (the
  // index in kWantedFonts) they were drawn at, and the same for the atlas.
  std::vector<std::set<ImWchar>> drawn = std::vector<std::set<ImWchar>>(std::size(kWantedFonts));
  std::vector<ImVector<ImWchar>> ranges = std::vector<ImVector<ImWchar>>(std::size(kWantedFonts));
};

struct InstalledFont {
  Family family;
  float size;
  float spacing;
  ImFont* font;
};

// One set per process: the program opens one window per process.
struct FontSet {
  ImFontAtlas* atlas = nullptr;
  float density = 1.0f;  // pixels per point that the atlas was built for
  std::vector<InstalledFont> fonts;
  std::vector<FontSource> sources;  // poppins, poppins-medium, space-grotesk, jetbrains-mono, then the fallbacks
  FT_Library ft = nullptr;
  std::set<ImWchar> drawn;  // the carried fonts' characters beyond the first set, at every size
  bool pending = false;     // characters were drawn that the atlas lacks
  std::vector<bool> absent = std::vector<bool>(0x10000);  // no font has them
  ImVector<ImWchar> ranges;
  FontAtlasFigures figures;
};

FontSet& font_set() {
  static FontSet set;
  return set;
}

enum : std::size_t { kPoppins, kPoppinsMedium, kSpaceGrotesk, kJetBrainsMono, kFirstFallback };

void open_sources(FontSet& set) {
  if (!set.sources.empty()) return;
  const Assets& a = assets();
  for (auto data : {a.poppins, a.poppins_medium, a.space_grotesk, a.jetbrains_mono}) {
    FontSource s;
    s.data = data;
    set.sources.push_back(std::move(s));
  }
  for (const FallbackFile& f : kFallbackFiles) {
    FontSource s;
    s.path = f.path;
    s.face = f.face;
    set.sources.push_back(std::move(s));
  }
  if (FT_Init_FreeType(&set.ft) != 0) set.ft = nullptr;
}

// Maps a fallback file the first time it is asked for: the pages that the
// atlas and the lookups touch are all that it costs.
bool map_source(FontSource& s) {
  if (s.path == nullptr || s.tried) return !s.data.empty();
  s.tried = true;
  const int fd = ::open(s.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  s.data = {static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(st.st_size)};
  return true;
}

FT_Face face_of(FontSet& set, FontSource& s) {
  if (set.ft == nullptr) return nullptr;
  if (s.ft == nullptr) {
    if (!map_source(s) && s.data.empty()) return nullptr;
    if (FT_New_Memory_Face(set.ft, s.data.data(), static_cast<FT_Long>(s.data.size()), s.face, &s.ft) != 0) {
      s.ft = nullptr;
      s.data = {};  // not a font: never asked again
      return nullptr;
    }
  }
  return s.ft;
}

bool source_has(FontSet& set, FontSource& s, char32_t c) {
  FT_Face face = face_of(set, s);
  return face != nullptr && FT_Get_Char_Index(face, c) != 0;
}

// The toolkit's rasterizer sizes a font by the height from its ascender to
// its descender; fonts differ in how much of that the letters fill (Noto
// Sans Arabic leaves room for stacked marks, and its letters would be drawn
// at two thirds of Poppins' size). A font merged into another is sized so
// that both have the same em: the height to ask for, per pixel of the
// height asked of the font it stands beside.
struct VerticalMetrics {
  float height_per_em = 1.4f;  // (ascender - descender) / units per em
  float ascent_per_height = 0.75f;
};
VerticalMetrics metrics_of(FontSet& set, FontSource& s) {
  VerticalMetrics m;
  FT_Face face = face_of(set, s);
  if (face == nullptr || face->units_per_EM == 0) return m;
  auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  const float ascender = hhea != nullptr ? hhea->Ascender : face->ascender;
  const float descender = hhea != nullptr ? hhea->Descender : face->descender;
  if (ascender - descender <= 0) return m;
  m.height_per_em = (ascender - descender) / face->units_per_EM;
  m.ascent_per_height = ascender / (ascender - descender);
  return m;
}

// Latin-1 and the symbols of the program's own texts.
void add_first_set(ImFontGlyphRangesBuilder& builder) {
  builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesDefault());
  static const ImWchar extra[] = {0x2000, 0x206F, 0x2318, 0x2318, 0x2190, 0x2193, 0x2212, 0x2212, 0x2026, 0x2026, 0};
  builder.AddRanges(extra);
}

// A carried font gives every character of the atlas that it has; a fallback
// only those that were drawn at this size and come from it (a fallback's
// glyphs are large and slow to make, and a name is drawn at one size or two).
void add_source(FontSet& set, const FontSource& s, std::size_t size_index, bool merge, float pixels) {
  const WantedFont& w = kWantedFonts[size_index];
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the program's image or a mapping
  config.MergeMode = merge;
  config.FontNo = s.face;
  config.GlyphExtraSpacing.x = w.spacing * set.density;
  // Small text reads evenly only with the glyphs' own advances, fractions
  // and all: no hinting, no snapping of positions to pixels, and each glyph
  // rendered at twice the width so that it sits where its advances put it
  // (three times gains nothing visible and doubles the atlas). Glyphs at
  // twice the density and more are large enough to stand on whole pixels.
  // The thin stems that this spreads over two pixels are drawn a little
  // stronger, as they would look with hinting.
  config.PixelSnapH = false;
  config.OversampleH = set.density < 2.0f ? 2 : 1;
  config.OversampleV = 1;
  config.RasterizerMultiply = set.density < 2.0f ? 1.35f : 1.0f;
  set.atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(s.data.data()), static_cast<int>(s.data.size()),
                                  pixels, &config, s.path != nullptr ? s.ranges[size_index].Data : set.ranges.Data);
}

// A glyph that the toolkit's rasterizer cannot give: a character beyond 16
// bits, which the atlas knows by its stand-in. FreeType renders it into a
// rectangle of the atlas of its own, filled in once the atlas is built.
struct MadeGlyph {
  int rect = -1;
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

void add_made_glyph(FontSet& set, FontSource& s, ImFont* font, ImWchar stand_in, char32_t wide, float pixels_per_em,
                    float ascent, float spacing, std::vector<MadeGlyph>& made) {
  FT_Face face = face_of(set, s);
  if (face == nullptr) return;
  if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(pixels_per_em * 64.0f + 0.5f), 72, 72) != 0) return;
  if (FT_Load_Char(face, wide, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) return;
  const FT_GlyphSlot g = face->glyph;
  const FT_Bitmap& b = g->bitmap;
  if (b.pixel_mode != FT_PIXEL_MODE_GRAY && b.rows != 0) return;
  MadeGlyph m;
  m.width = std::max(1, static_cast<int>(b.width));
  m.height = std::max(1, static_cast<int>(b.rows));
  m.pixels.assign(static_cast<std::size_t>(m.width * m.height), 0);
  for (unsigned y = 0; y < b.rows; ++y) {
    std::memcpy(&m.pixels[y * static_cast<std::size_t>(m.width)], b.buffer + static_cast<std::ptrdiff_t>(y) * b.pitch, b.width);
  }
  m.rect = set.atlas->AddCustomRectFontGlyph(font, stand_in, m.width, m.height,
                                             static_cast<float>(g->advance.x) / 64.0f + spacing,
                                             {static_cast<float>(g->bitmap_left), ascent - static_cast<float>(g->bitmap_top)});
  made.push_back(std::move(m));
}

// The toolkit measures and places text with these; built at `density`
// pixels per point, the font is made to measure in points.
void measure_in_points(ImFont* font, float density) {
  if (density == 1.0f) return;
  const float k = 1.0f / density;
  font->FontSize *= k;
  font->Ascent *= k;
  font->Descent *= k;
  for (ImFontGlyph& g : font->Glyphs) {
    g.X0 *= k;
    g.Y0 *= k;
    g.X1 *= k;
    g.Y1 *= k;
    g.AdvanceX *= k;
  }
  font->BuildLookupTable();
}

void build(FontSet& set) {
  const auto started = std::chrono::steady_clock::now();
  ImFontAtlas& atlas = *set.atlas;
  atlas.Clear();
  atlas.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
  atlas.TexGlyphPadding = 1;
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;  // as high as the glyphs need, no more
  set.fonts.clear();

  set.pending = false;
  ImFontGlyphRangesBuilder builder;
  add_first_set(builder);
  for (ImWchar c : set.drawn) builder.AddChar(c);
  set.ranges.clear();
  builder.BuildRanges(&set.ranges);
  for (std::size_t i = kFirstFallback; i < set.sources.size(); ++i) {
    FontSource& s = set.sources[i];
    for (std::size_t k = 0; k < s.drawn.size(); ++k) {
      s.ranges[k].clear();
      if (s.drawn[k].empty()) continue;
      ImFontGlyphRangesBuilder own;
      for (ImWchar c : s.drawn[k]) {
        if (!wide_character_of(c)) own.AddChar(c);  // a stand-in is made, not looked up
      }
      own.BuildRanges(&s.ranges[k]);
    }
  }

  std::vector<MadeGlyph> made_glyphs;
  for (std::size_t k = 0; k < std::size(kWantedFonts); ++k) {
    const WantedFont& w = kWantedFonts[k];
    std::size_t own = kPoppins;
    switch (w.family) {
      case Family::proportional: own = kPoppins; break;
      case Family::monospace: own = kJetBrainsMono; break;
      case Family::medium: own = kPoppinsMedium; break;
      case Family::display: own = kSpaceGrotesk; break;
    }
    const float pixels = w.size * set.density;
    const VerticalMetrics own_metrics = metrics_of(set, set.sources[own]);
    const auto beside = [&](FontSource& s) { return pixels * metrics_of(set, s).height_per_em / own_metrics.height_per_em; };
    add_source(set, set.sources[own], k, false, pixels);
    ImFont* made = atlas.Fonts.back();
    if (own != kPoppins) add_source(set, set.sources[kPoppins], k, true, beside(set.sources[kPoppins]));
    if (own != kJetBrainsMono) add_source(set, set.sources[kJetBrainsMono], k, true, beside(set.sources[kJetBrainsMono]));
    for (std::size_t i = kFirstFallback; i < set.sources.size(); ++i) {
      FontSource& s = set.sources[i];
      if (s.drawn[k].empty() || s.data.empty()) continue;
      if (s.ranges[k].Size > 1) add_source(set, s, k, true, beside(s));
      // The ascent that the toolkit puts the baseline at, as its rasterizer reckons it.
      const float ascent = std::floor(own_metrics.ascent_per_height * pixels + 1.0f);
      for (ImWchar c : s.drawn[k]) {
        if (auto wide = wide_character_of(c)) {
          add_made_glyph(set, s, made, c, *wide, pixels / own_metrics.height_per_em, ascent, w.spacing * set.density,
                         made_glyphs);
        }
      }
    }
    set.fonts.push_back({w.family, w.size, w.spacing, made});
  }
  atlas.Build();
  for (const MadeGlyph& m : made_glyphs) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(m.rect);
    if (r == nullptr || atlas.TexPixelsAlpha8 == nullptr) continue;
    for (int y = 0; y < m.height; ++y) {
      std::memcpy(atlas.TexPixelsAlpha8 + static_cast<std::ptrdiff_t>(r->Y + y) * atlas.TexWidth + r->X,
                  &m.pixels[static_cast<std::size_t>(y * m.width)], static_cast<std::size_t>(m.width));
    }
  }
  forget_text_layouts();
  for (const InstalledFont& f : set.fonts) measure_in_points(f.font, set.density);

  int glyphs = 0;
  for (const InstalledFont& f : set.fonts) glyphs += f.font->Glyphs.Size;
  set.figures.build_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  set.figures.width = atlas.TexWidth;
  set.figures.height = atlas.TexHeight;
  set.figures.glyphs = glyphs;
  std::set<ImWchar> beyond = set.drawn;
  for (std::size_t i = kFirstFallback; i < set.sources.size(); ++i) {
    for (const auto& at_size : set.sources[i].drawn) beyond.insert(at_size.begin(), at_size.end());
  }
  set.figures.characters = static_cast<int>(beyond.size());
  TVX_DEBUG(kFontLog, "font atlas built: {}x{} pixels, {} glyphs, {} characters beyond the first set, {} us",
            atlas.TexWidth, atlas.TexHeight, glyphs, beyond.size(), set.figures.build_time.count());
}

// The size index of one of the installed fonts, or -1 for another font.
int size_index_of(const FontSet& set, const ImFont* font) {
  for (std::size_t i = 0; i < set.fonts.size(); ++i) {
    if (set.fonts[i].font == font) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void install_fonts(ImGuiIO& io, float pixels_per_point) {
  FontSet& set = font_set();
  open_sources(set);
  set.atlas = io.Fonts;
  set.density = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  build(set);
  io.FontDefault = set.fonts.front().font;
  apply_theme_style(ImGui::GetStyle());
}

bool refresh_fonts(ImGuiIO& io, float pixels_per_point) {
  FontSet& set = font_set();
  if (set.atlas != io.Fonts || set.fonts.empty()) return false;
  const float density = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  if (!set.pending && density == set.density) return false;
  set.density = density;
  build(set);
  io.FontDefault = set.fonts.front().font;
  return true;
}

bool fonts_pending() { return font_set().pending; }

void note_drawn_text(const ImFont* font, const char* begin, const char* end) {
  FontSet& set = font_set();
  if (font == nullptr || begin == nullptr) return;
  const int size_index = size_index_of(set, font);
  if (size_index < 0) return;
  if (end == nullptr) end = begin + std::strlen(begin);
  const char* at = begin;
  while (at < end) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ++at;
      continue;
    }
    unsigned int c = 0;
    const int length = ImTextCharFromUtf8(&c, at, end);
    at += length > 0 ? length : 1;
    if (c == 0 || c > 0xFFFF) continue;
    const auto ch = static_cast<ImWchar>(c);
    // Asked for once: a glyph that a build could not make is not asked for
    // again, so a frame never waits for it twice.
    if (font->FindGlyphNoFallback(ch) != nullptr || set.absent[ch] || set.drawn.count(ch) != 0) continue;
    // A stand-in for a character beyond 16 bits: only a fallback has it.
    const auto wide = wide_character_of(ch);
    std::size_t from = set.sources.size();
    for (std::size_t i = wide ? std::size_t{kFirstFallback} : std::size_t{kPoppins}; i < set.sources.size(); ++i) {
      if (source_has(set, set.sources[i], wide.value_or(ch))) {
        from = i;
        break;
      }
    }
    if (from == set.sources.size()) {
      set.absent[ch] = true;  // no font has it: shown as the replacement
    } else if (from < kFirstFallback) {
      set.drawn.insert(ch);
      set.pending = true;
    } else {
      FontSource& s = set.sources[from];
      if (s.drawn[static_cast<std::size_t>(size_index)].insert(ch).second) {
        TVX_DEBUG(kFontLog, "fallback font {} for U+{:04X}", s.path, static_cast<unsigned>(wide.value_or(ch)));
        set.pending = true;
      }
    }
  }
}

FontAtlasFigures font_atlas_figures() { return font_set().figures; }

ImFont* font(Family family, float size, float letter_spacing) {
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const InstalledFont& f : font_set().fonts) {
    if (f.family != family) continue;
    const float d = std::fabs(f.size - size) + 4.0f * std::fabs(f.spacing - letter_spacing);
    if (best == nullptr || d < best_distance) {
      best = f.font;
      best_distance = d;
    }
  }
  if (best == nullptr) best = ImGui::GetFont();
  return best;
}

std::vector<FontFace> font_faces(Family family) {
  FontSet& set = font_set();
  open_sources(set);
  std::size_t own = kPoppins;
  switch (family) {
    case Family::proportional: own = kPoppins; break;
    case Family::monospace: own = kJetBrainsMono; break;
    case Family::medium: own = kPoppinsMedium; break;
    case Family::display: own = kSpaceGrotesk; break;
  }
  std::vector<std::size_t> order = {own};
  if (own != kPoppins) order.push_back(kPoppins);
  if (own != kJetBrainsMono) order.push_back(kJetBrainsMono);
  for (std::size_t i = kFirstFallback; i < set.sources.size(); ++i) order.push_back(i);
  std::vector<FontFace> faces;
  for (std::size_t i : order) {
    FontSource& s = set.sources[i];
    if (map_source(s) && !s.data.empty()) faces.push_back({s.data, s.face});
  }
  return faces;
}

}  // namespace tolvexan::desktop::ui
