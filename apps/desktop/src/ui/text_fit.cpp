/*
 * Shortens a line to the room it has, or capitalises its first letter, without splitting a UTF-8
 * character. fit_to_width turns a width into a yes-or-no test; fit_with_ellipsis lists the allowed
 * cuts and bisects them with it. as_sentence works independently of both.
 */
#include "desktop/ui/text_fit.hpp"

#include <clocale>
#include <cwctype>
#include <vector>

#include <locale.h>
#include <wctype.h>

#include "base/text.hpp"

namespace tolvexan::desktop::ui {
namespace {

constexpr char32_t kJoiner = 0x200D;

// Characters that belong to the one before them.
bool attaches_to_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || c == kJoiner;
}

}  // namespace

std::string fit_with_ellipsis(std::string_view text, const std::function<bool(std::string_view)>& fits) {
  if (fits(text)) return std::string(text);
  const std::string_view ellipsis = "\u2026";
  // The byte offsets where a cut may fall, rising; 0 first.
  std::vector<std::size_t> cuts{0};
  char32_t previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = base::utf8::next(text, at);
    // "e", U+0301, "x" gives the cuts 0 and 3: the mark stays with its letter. The full length is
    // left out, as the whole text has already failed.
    if (start > 0 && !attaches_to_previous(c) && previous != kJoiner) cuts.push_back(start);
    previous = c;
  }
  auto shortened = [&](std::size_t cut) {
    std::string out(base::utf8::trim(text.substr(0, cut)));
    out += ellipsis;
    return out;
  };
  std::size_t lo = 0, hi = cuts.size() - 1;  // the answer is cuts[lo]: "…" alone at worst
  while (lo < hi) {
    // Rounded up so that mid is above lo; otherwise lo = 0, hi = 1 would test 0 forever.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (fits(shortened(cuts[mid]))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // cuts[0] is never tested, so a lone "…" may still be too wide.
  return shortened(cuts[lo]);
}

std::string fit_to_width(std::string_view text, float width, const std::function<float(std::string_view)>& width_of) {
  return fit_with_ellipsis(text, [&](std::string_view t) { return width_of(t) <= width; });
}

std::string as_sentence(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at == text.size()) return std::string(text);
  std::size_t after = at;
  const char32_t first = base::utf8::next(text, after);
  char32_t upper = first;
  if (first < 0x80) {
    if (first >= U'a' && first <= U'z') upper = first - 32;
  } else {
    // The C.UTF-8 locale's tables, whatever the process's own locale.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // The locale is created once, at the first non-ASCII letter. If that fails, the letter stays
    // as it is.
    if (utf8 != static_cast<locale_t>(nullptr)) upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(first), utf8));
  }
  if (upper == first) return std::string(text);
  // Rebuilt from parts because the capital may take a different number of bytes; `after` is where
  // the old letter ended.
  std::string out(text.substr(0, at));
  base::utf8::append(out, upper);
  out += text.substr(after);
  return out;
}

}  // namespace tolvexan::desktop::ui
