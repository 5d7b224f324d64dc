// Small text helpers: ASCII case and trimming, splitting, UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexan::base::text {

std::string to_ascii_lower(std::string_view s);
std::string_view trim_ascii(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
bool starts_with_ignore_case(std::string_view s, std::string_view prefix);
// The text without its control characters (C0, DEL and C1: line ends and
// escape sequences included) and without the bidirectional format characters
// (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C), for showing
// text that comes from elsewhere on a terminal; each invalid UTF-8 subpart
// becomes U+FFFD.
std::string strip_control(std::string_view s);

}  // namespace tolvexan::base::text

namespace tolvexan::base::utf8 {

bool is_valid(std::string_view bytes);
// Each invalid maximal subpart becomes U+FFFD, as the Unicode standard
// recommends; valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);
// Number of Unicode scalar values (an invalid maximal subpart counts as one).
std::size_t count_scalars(std::string_view bytes);
// Appends the UTF-8 form of a scalar value (surrogates and values past
// U+10FFFF become U+FFFD).
void append(std::string& out, char32_t scalar);
// Decodes the scalar at `pos`; on an invalid subpart returns U+FFFD and
// advances past the maximal subpart.
char32_t next(std::string_view bytes, std::size_t& pos);
// True for the characters that Unicode calls White_Space.
bool is_white_space(char32_t c);
// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view s);

}  // namespace tolvexan::base::utf8
