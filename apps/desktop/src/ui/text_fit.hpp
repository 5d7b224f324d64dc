// Shortening a line of text to the room it has, for texts of any script.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvexan::desktop::ui {

// `text` whole when `fits(text)`; else its longest start that fits with "…"
// after it, without the white space before the cut, or "…" alone when no
// start fits. A cut falls only between characters: never inside one's UTF-8
// bytes, before a mark that belongs to the character before it (combining
// marks, variation selectors) nor on either side of a zero-width joiner.
// `fits` is asked O(log n) times, so it may measure the text on screen; it
// must accept a start whenever it accepts a longer one.
std::string fit_with_ellipsis(std::string_view text, const std::function<bool(std::string_view)>& fits);

// `text` on one line in `width` points: whole, or its longest start that
// fits with "…" (fit_with_ellipsis), `width_of` giving a text's width on
// screen. Works on the text in its logical order, so that whatever orders it
// for display later draws the start of the name and the "…".
std::string fit_to_width(std::string_view text, float width, const std::function<float(std::string_view)>& width_of);

// A text shown as a sentence: its first character upper-cased (a reason
// that the other side or the server wrote in lower case). The text itself
// is not changed anywhere else.
std::string as_sentence(std::string_view text);

}  // namespace tolvexan::desktop::ui
