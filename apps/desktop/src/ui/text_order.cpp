#include "desktop/ui/text_order.hpp"

#include <fribidi.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace tolvexan::desktop::ui {
namespace {

// The emoji and pictograph blocks, U+1F000..U+1FAFF, stand in the private
// use area from U+E000 on, one for one.
constexpr char32_t kWideFirst = 0x1F000, kWideLast = 0x1FAFF, kStandInFirst = 0xE000;

// Controls that have done their work once the text is shaped and ordered,
// and that the fonts would draw as boxes.
bool dropped(char32_t c) {
  return c == FRIBIDI_CHAR_FILL ||                  // the second half of a lam-alef ligature
         (c >= 0x200B && c <= 0x200F) ||            // zero-width space, (non-)joiner, LRM, RLM
         (c >= 0x202A && c <= 0x202E) ||            // embeddings and overrides
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C ||  // isolates, the Arabic letter mark
         (c >= 0xFE00 && c <= 0xFE0F);              // variation selectors (emoji or text look)
}

}  // namespace

bool needs_visual_order(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes of ASCII at a time: the windows' own texts are mostly that.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0xD6) continue;
    if (b <= 0xDF) return true;  // U+0580..U+07FF: Hebrew, Arabic, Syriac, Thaana, N'Ko
    if (b >= 0xF0) return true;  // beyond 16 bits
    const unsigned char b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
    if (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xA3) return true;  // U+0800..U+08FF
    if (b == 0xE2 && b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) return true;
    if (b == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    if (b == 0xEF && b1 >= 0xAC && b1 <= 0xBB) return true;  // presentation forms, variation selectors
  }
  return false;
}

std::string isolated(std::string_view text) {
  if (!needs_visual_order(text)) return std::string(text);
  return "\u2068" + std::string(text) + "\u2069";
}

std::optional<char32_t> stand_in_for(char32_t wide) {
  if (wide < kWideFirst || wide > kWideLast) return std::nullopt;
  return kStandInFirst + (wide - kWideFirst);
}

std::optional<char32_t> wide_character_of(char32_t stand_in) {
  if (stand_in < kStandInFirst || stand_in > kStandInFirst + (kWideLast - kWideFirst)) return std::nullopt;
  return kWideFirst + (stand_in - kStandInFirst);
}

VisualParagraph::VisualParagraph(std::string_view logical, bool stand_ins) {
  std::vector<FriBidiChar> chars;
  chars.reserve(logical.size());
  for (std::size_t at = 0; at < logical.size();) chars.push_back(base::utf8::next(logical, at));
  const auto n = static_cast<FriBidiStrIndex>(chars.size());
  std::vector<FriBidiCharType> types(chars.size());
  std::vector<FriBidiBracketType> brackets(chars.size());
  std::vector<FriBidiLevel> levels(chars.size());
  std::vector<FriBidiArabicProp> joining(chars.size());
  FriBidiParType base = FRIBIDI_PAR_ON;  // from the first strong letter; left to right without one
  fribidi_get_bidi_types(chars.data(), n, types.data());
  fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0) {
    std::fill(levels.begin(), levels.end(), FriBidiLevel{0});
    base = FRIBIDI_PAR_LTR;
  }
  fribidi_get_joining_types(chars.data(), n, joining.data());
  fribidi_join_arabic(types.data(), n, levels.data(), joining.data());
  fribidi_shape(FRIBIDI_FLAG_SHAPE_MIRRORING | FRIBIDI_FLAGS_ARABIC, levels.data(), n, joining.data(), chars.data());
  base_ = static_cast<std::uint32_t>(base);
  rtl_ = FRIBIDI_IS_RTL(base);

  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (dropped(c)) continue;
    if (stand_ins && c > 0xFFFF) c = stand_in_for(c).value_or(0xFFFD);  // the toolkit's characters are 16 bits
    offsets_.push_back(shaped_.size());
    base::utf8::append(shaped_, c);
    chars_.push_back(c);
    sources_.push_back(i);
    types_.push_back(types[i]);
    levels_.push_back(static_cast<signed char>(levels[i]));
  }
  offsets_.push_back(shaped_.size());
}

std::string VisualParagraph::line(std::size_t begin, std::size_t end) const {
  const auto first = static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), begin) - offsets_.begin());
  const auto last = static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), end) - offsets_.begin());
  std::string out;
  if (first >= last || last > chars_.size()) return out;
  std::vector<FriBidiChar> chars(chars_.begin() + static_cast<std::ptrdiff_t>(first), chars_.begin() + static_cast<std::ptrdiff_t>(last));
  std::vector<FriBidiCharType> types(types_.begin() + static_cast<std::ptrdiff_t>(first), types_.begin() + static_cast<std::ptrdiff_t>(last));
  std::vector<FriBidiLevel> levels(levels_.begin() + static_cast<std::ptrdiff_t>(first), levels_.begin() + static_cast<std::ptrdiff_t>(last));
  const auto n = static_cast<FriBidiStrIndex>(chars.size());
  if (fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), n, 0, static_cast<FriBidiParType>(base_),
                           levels.data(), chars.data(), nullptr) == 0) {
    // Out of memory in the library: the line as it was (still shaped).
    chars.assign(chars_.begin() + static_cast<std::ptrdiff_t>(first), chars_.begin() + static_cast<std::ptrdiff_t>(last));
  }
  out.reserve(end - begin);
  for (char32_t c : chars) base::utf8::append(out, c);
  return out;
}

std::vector<VisualParagraph::SeenCharacter> VisualParagraph::seen() const {
  std::vector<SeenCharacter> out;
  if (chars_.empty()) return out;
  std::vector<FriBidiChar> chars(chars_.begin(), chars_.end());
  std::vector<FriBidiCharType> types(types_.begin(), types_.end());
  std::vector<FriBidiLevel> levels(levels_.begin(), levels_.end());
  std::vector<FriBidiStrIndex> map(chars.size());
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<FriBidiStrIndex>(i);
  const auto n = static_cast<FriBidiStrIndex>(chars.size());
  if (fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), n, 0, static_cast<FriBidiParType>(base_),
                           levels.data(), chars.data(), map.data()) == 0) {
    // Out of memory in the library: logical order (still shaped).
    chars.assign(chars_.begin(), chars_.end());
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<FriBidiStrIndex>(i);
  }
  out.reserve(chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const auto from = static_cast<std::size_t>(map[k]);
    // The levels stay in logical order; the line's rules have been applied to them.
    out.push_back({static_cast<char32_t>(chars[k]), sources_[from], (levels[from] & 1) != 0});
  }
  return out;
}

namespace {

template <typename Each>
std::string per_line(std::string_view text, Each each, bool stand_ins = true) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t at = 0;;) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    const VisualParagraph p(text.substr(at, eol - at), stand_ins);
    out += each(p);
    if (eol == text.size()) break;
    out += '\n';
    at = eol + 1;
  }
  return out;
}

}  // namespace

std::string visual_text(std::string_view logical) {
  return per_line(logical, [](const VisualParagraph& p) { return p.line(0, p.shaped().size()); });
}

std::string shaped_text(std::string_view logical) {
  return per_line(logical, [](const VisualParagraph& p) { return p.shaped(); });
}

std::string visual_text_for_painter(std::string_view logical) {
  return per_line(
      logical, [](const VisualParagraph& p) { return p.line(0, p.shaped().size()); }, false);
}

}  // namespace tolvexan::desktop::ui
