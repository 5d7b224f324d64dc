/*
 * Turns pieces of the window's state into the short texts that the view and the log show. Each
 * function works from its arguments alone, and the current time is passed in, so the same input
 * gives the same text. The one thing kept between calls is a locale handle for upper-casing
 * initials. The helper's initials are cut from an already shown name, so a caller first gets that
 * name and then passes it on.
 */
#include "desktop/ui/main/window_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/text.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace {

// std::visit needs an overload for each alternative of Screen, so a screen added to the variant
// without a name here doesn't compile.
struct ScreenNamer {
  std::string_view operator()(const screen::Start&) const { return "start"; }
  std::string_view operator()(const screen::Starting&) const { return "starting"; }
  std::string_view operator()(const screen::Code&) const { return "code"; }
  std::string_view operator()(const screen::Asking&) const { return "asking"; }
  std::string_view operator()(const screen::Connecting&) const { return "connecting"; }
  std::string_view operator()(const screen::Live&) const { return "live"; }
  std::string_view operator()(const screen::Ended&) const { return "ended"; }
  std::string_view operator()(const screen::RemoteLive&) const { return "remote-live"; }
  std::string_view operator()(const screen::RemoteOff&) const { return "remote-off"; }
  std::string_view operator()(const screen::RemoteLinking&) const { return "remote-linking"; }
  std::string_view operator()(const screen::RemoteBusy&) const { return "remote-busy"; }
  std::string_view operator()(const screen::ConnectSignedOut&) const { return "connect-signed-out"; }
  std::string_view operator()(const screen::SignInLinking&) const { return "sign-in-linking"; }
  std::string_view operator()(const screen::Connect&) const { return "connect"; }
  std::string_view operator()(const screen::RemoteOn&) const { return "remote-on"; }
};

bool is_initials_separator(char32_t c) { return c == U'.' || c == U'@' || base::utf8::is_white_space(c); }

// Upper case by the C.UTF-8 locale's tables (whatever the process's own
// locale); the one common letter that becomes two is spelled out.
void append_upper(std::string& out, char32_t c) {
  // towupper_l maps one character to one character, so the sharp s can't become two letters
  // through the locale.
  if (c == 0xDF) {
    out += "SS";
    return;
  }
  // Created at the first non-ASCII letter and kept for the life of the process. If the locale
  // can't be made, the handle is null and such letters are added unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  char32_t upper = c;
  if (c < 0x80) {
    if (c >= U'a' && c <= U'z') upper = c - 32;
  } else if (utf8 != static_cast<locale_t>(nullptr)) {
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
  }
  base::utf8::append(out, upper);
}

}  // namespace

std::string_view screen_name(const Screen& s) { return std::visit(ScreenNamer{}, s); }

std::string shown_person(const Person& p) { return std::string(proto::person_short_label(p)); }

std::string code_time_left(std::int64_t expires_at, std::int64_t now) {
  // A code past its expiry stays at "0:00" instead of going negative. With 125 seconds left the
  // result is "2:05".
  const std::int64_t left = std::max<std::int64_t>(expires_at - now, 0);
  return fmt::format("{}:{:02}", left / 60, left % 60);
}

std::string helper_initials(std::string_view shown_name) {
  std::string out;
  int pieces = 0;
  bool in_piece = false;
  std::size_t pos = 0;
  // "anna.b@x" gives "AB": a and b open the first two pieces, and the third piece ends the loop.
  // Separators in a row open no piece, and a name made only of separators gives an empty text.
  while (pos < shown_name.size()) {
    const char32_t c = base::utf8::next(shown_name, pos);
    if (is_initials_separator(c)) {
      in_piece = false;
      continue;
    }
    if (in_piece) continue;
    in_piece = true;
    if (pieces == 2) break;
    ++pieces;
    append_upper(out, c);
  }
  return out;
}

}  // namespace tolvexan::desktop::ui::main_window
