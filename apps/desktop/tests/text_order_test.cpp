#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/ui/text_order.hpp"

namespace tolvexan::desktop::ui {
namespace {

TEST(VisualText, PutsEachLineInTheOrderItIsSeen) {
  struct Case {
    const char* logical;
    const char* visual;  // left to right
  };
  const Case cases[] = {
      {"office-pc", "office-pc"},
      {"\u05DE\u05E9\u05D4", "\u05D4\u05E9\u05DE"},  // משה: its first letter at the right end
      // A line whose first strong letter is Latin stays left to right, the Hebrew run reversed in it.
      {"Allow \u05DE\u05E9\u05D4 to connect?", "Allow \u05D4\u05E9\u05DE to connect?"},
      // One whose first strong letter is Hebrew runs right to left; the Latin run and the number keep their order.
      {"\u05DE\u05E9\u05D4 PC", "PC \u05D4\u05E9\u05DE"},
      {"\u05D7\u05D3\u05E8 12", "12 \u05E8\u05D3\u05D7"},
      {"(\u05DE\u05E9\u05D4)", "(\u05D4\u05E9\u05DE)"},  // brackets mirrored in a right-to-left run
      // Arabic joined: seen initial, lam medial, meem final, then reversed.
      {"\u0633\u0644\u0645", "\uFEE2\uFEE0\uFEB3"},
      {"\u0644\u0627", "\uFEFB"},                                  // lam-alef, one ligature
      {"\u0645\u0643\u062A\u0628 1", "1 \uFE90\uFE98\uFEDC\uFEE3"},  // مكتب: a final beh, two medials, an initial meem
      {"PC \U0001F680", "PC \uE680"},                              // an emoji by its stand-in
      {"\U0001F642\uFE0F!", "\uE642!"},                            // the variation selector dropped
      {"\U00020000", "\uFFFD"},                                    // beyond 16 bits with no stand-in
      {"a\u200Fb\u200D", "ab"},                                    // marks and joiners dropped
      {"\u0915\u093E\u0930\u094D\u092F", "\u0915\u093E\u0930\u094D\u092F"},  // Devanagari as it is
      {"\u05D0\u05D1\nPC", "\u05D1\u05D0\nPC"},                   // each line a paragraph of its own
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(visual_text(c.logical), c.visual) << c.logical;
}

TEST(VisualText, OrdersEachWrappedLineOnItsOwn) {
  // "אב גד" wrapped after its first word: the right-to-left paragraph's
  // first line shows its first word, reversed, and so does the second.
  const VisualParagraph p("\u05D0\u05D1 \u05D2\u05D3");
  EXPECT_TRUE(p.right_to_left());
  const std::size_t space = std::string_view(p.shaped()).find(' ');
  EXPECT_EQ(p.line(0, space), "\u05D1\u05D0");
  EXPECT_EQ(p.line(space + 1, p.shaped().size()), "\u05D3\u05D2");
  EXPECT_EQ(p.line(0, p.shaped().size()), "\u05D3\u05D2 \u05D1\u05D0");
}

TEST(VisualText, OnlyTextsThatChangeAreTransformed) {
  struct Case {
    const char* text;
    bool changes;
  };
  const Case cases[] = {
      {"Connect to a computer\u2026", false}, {"\u0141\u00F3d\u017A \u041A\u0430\u0431\u0438\u043D\u0435\u0442", false},
      {"\u529E\u516C\u5BA4", false},          {"\u0915\u093E\u0930", false},
      {"x \u05D0", true},                     {"\u0645", true},
      {"\U0001F680", true},                   {"a\u200Fb", true},
      {"\uFEFB", true},                       {"\u2318 K", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_visual_order(c.text), c.changes) << c.text;
    if (!c.changes) {
      EXPECT_EQ(visual_text(c.text), c.text) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvexan::desktop::ui
