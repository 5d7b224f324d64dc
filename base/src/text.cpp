/*
 * Cleans, splits and compares text, by bytes for ASCII and by scalars for UTF-8. The UTF-8
 * functions that read text share one decoder, which moves a position forward and returns U+FFFD
 * for malformed input, so their loops always end. Trimming and splitting return views into the
 * caller's text, which must outlive them; the other text results are new strings.
 */
#include "base/text.hpp"

namespace tolvexan::base::text {

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up stay as they are, so UTF-8 sequences are kept whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a,,b" with ',' gives "a", "" and "b", and an empty text gives one empty
// part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return to_ascii_lower(s.substr(0, prefix.size())) == to_ascii_lower(prefix);
}

namespace {

// The characters that set the direction of the text around them: the
// embeddings, overrides and isolates and the marks (left-to-right,
// right-to-left and the Arabic letter mark). In a terminal that orders text
// both ways they can turn the words of a line around.
bool is_bidi_format(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

}  // namespace

std::string strip_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding comes first so that C1 controls are matched as scalars: C2 9B is dropped as U+009B,
    // while a 9B byte inside a longer character is kept.
    char32_t c = utf8::next(s, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_format(c)) continue;
    utf8::append(out, c);
  }
  return out;
}

}  // namespace tolvexan::base::text

namespace tolvexan::base::utf8 {

// Needs `pos` below the size of `b`, since the first byte is read unchecked.
char32_t next(std::string_view b, std::size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int len;
  char32_t value;
  // Bounds of the second byte. E0 and F0 raise the lower one to refuse overlong forms; ED lowers
  // the upper one to refuse surrogates, and F4 to refuse values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte is consumed alone.
    ++pos;
    return 0xFFFD;
  }
  size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    unsigned char lo_k = k == 1 ? lo : 0x80;
    unsigned char hi_k = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives U+FFFD, and the next call returns 'A'.
    if (i >= b.size() || byte(i) < lo_k || byte(i) > hi_k) {
      pos = i;  // the maximal subpart ends before the offending byte
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return value;
}

bool is_valid(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t before = pos;
    char32_t c = next(bytes, pos);
    // The length alone does not settle it: a truncated F0 9F 98 also consumes three bytes, so the
    // bytes are compared too.
    if (c == 0xFFFD) {
      // A literal U+FFFD is three bytes EF BF BD.
      if (pos - before != 3 || bytes.substr(before, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go in the lead byte, the low six bits 0x29 in the
    // second.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one invalid byte grows to three in the output.
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t before = pos;
    char32_t c = next(bytes, pos);
    if (c == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(before, pos - before));
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view bytes) {
  size_t pos = 0, n = 0;
  while (pos < bytes.size()) {
    next(bytes, pos);
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    // Decodes with a copy, so `begin` stays in front of the first character that is not white
    // space.
    size_t pos = begin;
    if (!is_white_space(next(s, pos))) break;
    begin = pos;
  }
  size_t end = begin, pos = begin;
  while (pos < s.size()) {
    char32_t c = next(s, pos);
    // Moves only past characters that are kept, so inner spaces survive: for "a b " it goes to 1,
    // then 3, and the last space leaves it there.
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tolvexan::base::utf8
