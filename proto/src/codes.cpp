/*
 * Formats codes, computer names and digests as text, each function building a new string from a
 * view and keeping no state. The name functions walk whole UTF-8 characters and share one counting
 * rule, so clean_device_name and device_name_fits must change together. The code and digest
 * functions work on bytes.
 */
#include "proto/codes.hpp"

#include "base/text.hpp"

namespace tolvexan::proto {

std::string group_support_code(std::string_view code) {
  std::string out;
  for (std::size_t at = 0; at < code.size(); at += 4) {
    // No blank before the first group, so 10 bytes become groups of 4, 4 and 2 with two blanks.
    if (at) out += ' ';
    out += base::utf8::decode_lossy(code.substr(at, 4));
  }
  return out;
}

std::string format_link_code(std::string_view code) {
  // A top bit pattern of 10 marks a UTF-8 continuation byte; splitting there would cut a character
  // in two.
  if (code.size() == 8 && (static_cast<unsigned char>(code[4]) & 0xC0) != 0x80) {
    return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
  }
  return std::string(code);
}

std::optional<std::string> clean_device_name(std::string_view name) {
  // Join the pieces between white space with one blank, keeping at most 64
  // characters; an invalid sequence counts as one character.
  std::string out;
  std::size_t chars = 0, pos = 0;
  bool pending_blank = false;
  while (pos < name.size() && chars < 64) {
    std::size_t before = pos;
    char32_t c = base::utf8::next(name, pos);
    if (base::utf8::is_white_space(c)) {
      // The blank is only noted, and written when another character follows; leading and trailing
      // white space thus never reach the output.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
      // The blank can be the 64th character; the loop then ends and the blank is trimmed below,
      // leaving 63.
      if (++chars == 64) break;
    }
    out.append(name.substr(before, pos - before));
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

bool device_name_fits(std::string_view name) {
  std::size_t chars = 0, pos = 0;
  bool pending_blank = false;
  while (pos < name.size()) {
    if (base::utf8::is_white_space(base::utf8::next(name, pos))) {
      pending_blank = chars > 0;
      continue;
    }
    // A character after white space also pays for the blank before it: "a  b" counts 1, then 2, so
    // 3.
    chars += pending_blank ? 2 : 1;
    pending_blank = false;
    if (chars > kDeviceNameMaxChars) return false;
  }
  return true;
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tolvexan::proto
