/*
 * Checks the UTF-8 helpers and the text functions on literal inputs. Decoding, validation and
 * counting share one table, so the three must agree on how malformed bytes are divided. Stripping
 * works on whole characters and replaces malformed bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tolvexan::base {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
    size_t scalars;
  };
  // U+FFFD in UTF-8. It is valid input itself, so finding it in the output does not prove the
  // input malformed.
  const std::string R = "\xEF\xBF\xBD";
  // The scalars count includes replacements: E2 82 is a proper start cut short and gives one,
  // while ED A0 80 gives three, because A0 may not follow ED and each byte then stands alone.
  const Case cases[] = {
      {"plain", "plain", true, 5},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", true, 4},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true, 1},
      {R, R, true, 1},
      {"a\x80" "b", "a" + R + "b", false, 3},
      {"\xC0\xAF", R + R, false, 2},                 // overlong: two subparts
      {"\xE2\x82", R, false, 1},                     // truncated 3-byte: one subpart
      {"\xE2\x82" "A", R + "A", false, 2},
      {"\xED\xA0\x80", R + R + R, false, 3},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false, 4},  // past U+10FFFF
      {"\xF0\x9F\x98", R, false, 1},
      {"\xFF", R, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::count_scalars(c.in), c.scalars) << c.in;
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 yes\t\xC2\xA0"), "yes");
  EXPECT_EQ(utf8::trim(" \n "), "");
  EXPECT_EQ(utf8::trim("a b"), "a b");
}

TEST(Text, StripControlLeavesPrintableTextOnly) {
  // An escape sequence loses its ESC (the rest is harmless text), line ends
  // and C1 controls go, other characters stay.
  EXPECT_EQ(text::strip_control("ann\x1b]0;pwned\x07@example.com"), "ann]0;pwned@example.com");
  // The literals are split because a hex escape would take the following d or e as another digit.
  // C2 9B is U+009B, and both its bytes go.
  EXPECT_EQ(text::strip_control("a\r\nb\tc\x7f" "d\xC2\x9B" "e"), "abcde");
  EXPECT_EQ(text::strip_control("B\xC3\xBCro \xF0\x9F\x98\x80"), "B\xC3\xBCro \xF0\x9F\x98\x80");
  EXPECT_EQ(text::strip_control("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(Text, StripControlDropsTheBidirectionalFormatCharacters) {
  // Each of them, between two letters; their neighbours and Hebrew stay.
  for (char32_t c : {U'\u202A', U'\u202B', U'\u202C', U'\u202D', U'\u202E', U'\u2066', U'\u2067', U'\u2068',
                     U'\u2069', U'\u200E', U'\u200F', U'\u061C'}) {
    std::string in = "a";
    utf8::append(in, c);
    in += "b";
    EXPECT_EQ(text::strip_control(in), "ab") << "U+" << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(text::strip_control("Hanna\u202E<moc.evil@x>\u202C"), "Hanna<moc.evil@x>");
  // U+200D stays, though it is the direct neighbour of the dropped U+200E: it joins the two emoji.
  EXPECT_EQ(text::strip_control("\u05E9\u05DC\u05D5\u05DD \U0001F469\u200D\U0001F4BB"),
            "\u05E9\u05DC\u05D5\u05DD \U0001F469\u200D\U0001F4BB");
}

TEST(Text, SplitKeepsEmptyParts) {
  EXPECT_EQ(text::split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
}

}  // namespace
}  // namespace tolvexan::base
