// Text in the order that it is seen. The toolkit lays out UTF-8 glyph by
// glyph from left to right, in the order of the bytes; Hebrew and Arabic
// read from right to left, and Arabic letters take a form of their own by
// their neighbours. So before a line reaches the toolkit:
// - Arabic letters become their presentation forms (initial, medial, final,
//   isolated, and the lam-alef ligatures), which the fallback fonts carry;
// - each line is put into visual order by the Unicode bidirectional
//   algorithm: a paragraph's direction follows its first strong letter, and
//   each run keeps its own order within it ("Allow משה to connect?" stays
//   left to right with the Hebrew run reversed);
// - the characters beyond the toolkit's 16-bit range that the windows can
//   draw (the emoji and the pictographs of U+1F000..U+1FAFF) are given
//   stand-ins in the private use area, whose glyphs the font set-up makes
//   from the fallback fonts;
// - the invisible controls (bidi marks, joiners, variation selectors) are
//   dropped once they have done their work.
// Conjuncts of Devanagari and the other Indic scripts need a full shaper:
// they are drawn as their letters, side by side.
//
// Shortening a name with "…" (text_fit) works on the logical text; the
// result is put into visual order when it is drawn, so the two compose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexan::desktop::ui {

// True when `text` has anything that the steps above change; a text
// without it (all of Latin, Greek, Cyrillic, CJK...) goes to the toolkit
// as it is. A scan of the bytes, no decoding.
bool needs_visual_order(std::string_view text);

// The stand-in that the atlas knows a character beyond 16 bits by, and back.
std::optional<char32_t> stand_in_for(char32_t wide);
std::optional<char32_t> wide_character_of(char32_t stand_in);

// One paragraph (a line of logical text without '\n'), analysed once and
// then cut into the lines that it is drawn on.
class VisualParagraph {
 public:
  // `stand_ins`: characters beyond 16 bits become their stand-ins (for the
  // toolkit), else they stay as they are (for a painter that takes any).
  explicit VisualParagraph(std::string_view logical, bool stand_ins = true);

  // The paragraph in logical order with Arabic shaped and the controls
  // dropped: what the toolkit measures and wraps, since its glyphs are
  // those that are drawn.
  const std::string& shaped() const { return shaped_; }
  bool right_to_left() const { return rtl_; }

  // The part [begin, end) of shaped() (byte offsets on character
  // boundaries) as one line drawn from left to right.
  std::string line(std::size_t begin, std::size_t end) const;

  // The whole paragraph as it is seen, from the left, a character at a
  // time: the character as drawn, the one of the logical text that it
  // stands for (its index among the code points given; a lam-alef ligature
  // stands for its lam), and whether it reads from right to left. A caret
  // between logical characters is placed by it.
  struct SeenCharacter {
    char32_t drawn = 0;
    std::size_t source = 0;
    bool right_to_left = false;
  };
  std::vector<SeenCharacter> seen() const;

 private:
  std::string shaped_;
  std::vector<char32_t> chars_;       // shaped, logical order
  std::vector<std::size_t> offsets_;  // byte offset in shaped_ of each char, and the end
  std::vector<std::size_t> sources_;  // the logical code point each char comes from
  std::vector<std::uint32_t> types_;
  std::vector<signed char> levels_;
  std::uint32_t base_ = 0;
  bool rtl_ = false;
};

// A name or other outside text put into one of the program's sentences:
// between a first-strong isolate and its end, so that it keeps its own
// direction and the sentence keeps its own ("משה can see…" would read as a
// right-to-left line otherwise, the words after the name drawn before it).
// A text that needs no visual order comes back as it is.
std::string isolated(std::string_view text);

// The whole text, each line ('\n' ends one) shaped and in visual order.
std::string visual_text(std::string_view logical);
// The whole text shaped, each line in logical order (for measuring).
std::string shaped_text(std::string_view logical);
// As visual_text, for a painter outside the toolkit (the tray's menu and
// tooltip): characters beyond 16 bits are kept as they are.
std::string visual_text_for_painter(std::string_view logical);

}  // namespace tolvexan::desktop::ui

namespace tolvexan::desktop::ui {

// Every text that the toolkit draws or measures passes through here on its
// way (the link puts a wrapper in front of the draw list's text call and of
// the font's measure): a text that needs_visual_order is drawn in visual
// order, wrapped lines each ordered after the wrap, and measured shaped.
// The layouts are kept per text, so a frame that draws the same texts again
// costs a lookup each.

// The atlas was built again: the glyphs' advances, and so the wrapped
// lines, may have changed.
void forget_text_layouts();

// While one lives, texts go to the toolkit as they are: a text field edits
// logical text, and its cursor and selection stand where the toolkit
// measures them.
class TextAsTyped {
 public:
  TextAsTyped();
  ~TextAsTyped();
  TextAsTyped(const TextAsTyped&) = delete;
  TextAsTyped& operator=(const TextAsTyped&) = delete;
};

// How many layouts were made (not found kept) so far, for the tests and
// the benchmark.
std::size_t text_layouts_made();

}  // namespace tolvexan::desktop::ui
