// The text of the X11 CLIPBOARD selection: read from whoever owns it, and
// owned and served by us after a write (UTF8_STRING, STRING, TARGETS, INCR
// for large texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::os {

// The kind of the error of a read whose owner did not answer in time (the
// next read may find it answering).
inline constexpr const char* kClipboardNoAnswer = "clipboard_no_answer";

// What a read with a limit found: the text, or, when it is over the limit,
// only its size, as the owner's first answer tells it; it is not fetched.
struct ClipboardText {
  std::string text;        // empty when over the limit
  std::size_t bytes = 0;   // the text's size in UTF-8; when over the limit, at least this
  bool over_limit = false;
  // The count of changes() as it stood when the read found the owner that
  // answered (nothing without the count): the text is that owner's, and a
  // change counted later came after it.
  std::optional<std::uint64_t> changes;
};

class X11Clipboard {
 public:
  // `display` empty: the DISPLAY variable. Runs one thread of its own that
  // serves the selection while we own it.
  static Result<X11Clipboard> open(const std::string& display = {});

  X11Clipboard(X11Clipboard&&) noexcept;
  X11Clipboard& operator=(X11Clipboard&&) noexcept;
  ~X11Clipboard();

  // The clipboard's text as UTF-8. Fails when nobody owns the clipboard, the
  // owner offers no text, or the owner does not answer in time.
  Result<std::string> read_text();
  // The same for a text of at most `limit` bytes of UTF-8; a longer one is
  // refused without fetching it whole.
  Result<ClipboardText> read_text_within(std::size_t limit);
  // Counts the changes of the clipboard's owner that the X server reports
  // (XFixes: a new owner, or the same one taking it again): while the count
  // stays, so does the content. Nothing when the server can't tell.
  std::optional<std::uint64_t> changes() const;
  // Makes `text` the clipboard's only content.
  Result<void> write_text(std::string text);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexan::os
