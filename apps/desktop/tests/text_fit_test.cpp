/*
 * Checks the shortening of a name to a given width with an ellipsis, and the upper-casing of a
 * message's first letter, across several scripts. fit_with_ellipsis() takes the text and a
 * predicate that says whether a candidate fits; room_of() supplies one that counts characters, so
 * the widths can be worked out by hand. One test pins exact cuts, another checks what has to hold
 * at every width.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "desktop/ui/text_fit.hpp"

namespace tolvexan::desktop::ui {
namespace {

// A room of `n` characters: each scalar value is one unit wide.
auto room_of(std::size_t n) {
  // `n` is captured by value because the predicate outlives this call. The ellipsis is three bytes
  // but one unit, so "office…" fills a room of 7.
  return [n](std::string_view t) { return base::utf8::count_scalars(t) <= n; };
}

TEST(FitWithEllipsis, CutsBetweenCharactersOfEveryScript) {
  struct Case {
    const char* text;
    std::size_t room;
    const char* shown;
  };
  // In "ab cd" with room for 4, "ab …" would fit, but the space before the cut is dropped, which
  // leaves "ab…". The joined pair is three scalars, so with its ellipsis it needs 4 and a room of
  // 3 shows the ellipsis alone.
  const Case cases[] = {
      {"office-pc", 9, "office-pc"},                                          // fits whole
      {"office-pc", 7, "office\u2026"},                                        // "…" takes room too
      {"\u041a\u0430\u0431\u0438\u043d\u0435\u0442", 4, "\u041a\u0430\u0431\u2026"},  // two bytes each
      {"\u6771\u4eac\u30aa\u30d5\u30a3\u30b9", 3, "\u6771\u4eac\u2026"},            // three bytes each
      {"\u0645\u0643\u062a\u0628 \u0631\u0626\u064a\u0633\u064a", 6, "\u0645\u0643\u062a\u0628\u2026"},
      {"\U0001F5A5\U0001F5A5\U0001F5A5", 2, "\U0001F5A5\u2026"},                    // four bytes each
      {"Caf\u0065\u0301 de la gare", 5, "Caf\u2026"},     // the accent stays with its e, so both go
      {"Caf\u0065\u0301 de la gare", 6, "Caf\u0065\u0301\u2026"},  // the space before the cut goes too
      {"\U0001F469\u200D\U0001F4BB desk", 3, "\u2026"},   // no cut inside the joined pair
      {"\U0001F469\u200D\U0001F4BB desk", 5, "\U0001F469\u200D\U0001F4BB\u2026"},
      {"ab cd", 4, "ab\u2026"},
      {"abc", 0, "\u2026"},                                // not even one character fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_with_ellipsis(c.text, room_of(c.room)), c.shown) << c.text << " in " << c.room;
  }
}

TEST(FitWithEllipsis, EveryRoomGivesValidTextThatStartsTheName) {
  const std::vector<std::string> names = {
      std::string(60, 'W') + "-end",
      "\u041a\u0430\u0431\u0438\u043d\u0435\u0442 \u6771\u4eac \u043e\u0444\u0438\u0441 \u0645\u0643\u062a\u0628",
      "\u0915\u093e\u0930\u094d\u092f\u093e\u0932\u092f \u0e2a\u0e33\u0e19\u0e31\u0e01\u0e07\u0e32\u0e19",
  };
  for (const std::string& name : names) {
    const std::size_t length = base::utf8::count_scalars(name);
    // From no room at all to one more than the whole name needs, so both sides of the exact fit
    // are covered.
    for (std::size_t room = 0; room <= length + 1; ++room) {
      const std::string shown = fit_with_ellipsis(name, room_of(room));
      EXPECT_TRUE(base::utf8::is_valid(shown)) << name << " in " << room;
      if (shown == name) {
        EXPECT_GE(room, length);
        continue;
      }
      // The ellipsis takes three bytes in UTF-8; without this check the subtraction below could
      // wrap around.
      ASSERT_GE(shown.size(), 3u);
      const std::string_view start = std::string_view(shown).substr(0, shown.size() - 3);
      EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
      EXPECT_TRUE(std::string_view(name).starts_with(start)) << shown;
      // A room of 0 still yields the ellipsis, one character, hence the lower limit of 1.
      EXPECT_LE(base::utf8::count_scalars(shown), std::max<std::size_t>(room, 1)) << shown;
    }
  }
}

TEST(AsSentence, TheFirstLetterUpperCasedAndNothingElse) {
  // Casing goes by character and not by byte: é is C3 A9 and É is C3 89. Leading spaces are passed
  // over and kept.
  const std::pair<const char*, const char*> cases[] = {
      {"no such code, or it expired; ask for a new one", "No such code, or it expired; ask for a new one"},
      {"They stopped sharing.", "They stopped sharing."},
      {"\u00e9t\u00e9 pass\u00e9", "\u00c9t\u00e9 pass\u00e9"},   // été -> Été
      {"\u043e\u0442\u043a\u0430\u0437", "\u041e\u0442\u043a\u0430\u0437"},  // отказ -> Отказ
      {"  the server said: 500", "  The server said: 500"},
      {"503 Service Unavailable", "503 Service Unavailable"},
      {"\u4f1a\u8ba1", "\u4f1a\u8ba1"},  // no case
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(as_sentence(text), shown) << text;
}

}  // namespace
}  // namespace tolvexan::desktop::ui
