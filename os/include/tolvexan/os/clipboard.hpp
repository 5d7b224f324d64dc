// The text of the X11 CLIPBOARD selection: read from whoever owns it, and
// owned and served by us after a write (UTF8_STRING, STRING, TARGETS, INCR
// for large texts).
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace tolvexan::os {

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
  // Makes `text` the clipboard's only content.
  Result<void> write_text(std::string text);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexan::os
