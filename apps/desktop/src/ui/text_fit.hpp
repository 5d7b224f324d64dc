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

}  // namespace tolvexan::desktop::ui
