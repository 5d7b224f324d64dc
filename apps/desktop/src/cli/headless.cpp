/*
 * Translates between the headless viewer's text lines and the session's types, in both directions.
 * Outgoing events are visited by ToJson, which builds an object with the event's name under
 * "event" and then its fields. Incoming lines are split into words, the first word picks the
 * command, and its arguments are checked before any session command is made. One line can stand
 * for several session commands, and a line that does not fit gives nothing, which the session loop
 * reports as an unknown command. No state is kept between calls.
 */
#include "desktop/cli/headless.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "base/text.hpp"

namespace tolvexan::desktop {

namespace {

namespace json = proto::json;
namespace ev = viewer::event;
using Object = json::Value::Object;

// JSON has no notation for infinity or NaN, so such a value becomes null: 29.5 stays 29.5, a NaN
// rate is written as null.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// An absent value is written as null, so the key stays in the object and a reader need not tell a
// missing key from an empty one.
template <typename T>
json::Value optional_value(const std::optional<T>& v) {
  if (!v) return json::Value(nullptr);
  // A 32-bit integer is widened to 64 bits before the JSON value is made; other types must convert
  // to json::Value directly.
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return json::Value(static_cast<std::int64_t>(*v));
  } else {
    return json::Value(*v);
  }
}

// Starts each event's object; the overloads below add their fields to what it returns.
Object with_event(std::string_view name) {
  Object o;
  o.emplace("event", json::Value(std::string(name)));
  return o;
}

// One overload for each event type, so an event added to the variant does not compile until it has
// a JSON form here. The names and keys are what scripts reading the output match on.
struct ToJson {
  json::Value operator()(const ev::Waiting& e) const {
    auto o = with_event("waiting");
    o.emplace("text", e.text);
    return o;
  }
  json::Value operator()(const ev::Connecting& e) const {
    auto o = with_event("connecting");
    o.emplace("host", e.host);
    return o;
  }
  json::Value operator()(const ev::PinRequired& e) const {
    auto o = with_event("pin_required");
    o.emplace("host", e.host);
    o.emplace("error", optional_value(e.error));
    return o;
  }
  json::Value operator()(const ev::Live& e) const {
    auto o = with_event("live");
    o.emplace("host", e.host);
    return o;
  }
  json::Value operator()(const ev::Interrupted&) const { return with_event("interrupted"); }
  json::Value operator()(const ev::Screen& e) const {
    auto o = with_event("screen");
    o.emplace("width", e.width);
    o.emplace("height", e.height);
    o.emplace("name", e.name);
    o.emplace("os", e.os);
    return o;
  }
  json::Value operator()(const ev::Displays& e) const {
    auto o = with_event("displays");
    o.emplace("current", e.current);
    o.emplace("displays", proto::to_json_value(e.displays));
    return o;
  }
  json::Value operator()(const ev::Quality& e) const {
    auto o = with_event("quality");
    o.emplace("link_kbps", e.link_kbps);
    o.emplace("kbps", e.kbps);
    o.emplace("fps", e.fps);
    return o;
  }
  json::Value operator()(const ev::Stats& e) const {
    auto o = with_event("stats");
    o.emplace("decoder", e.decoder);
    // Measured rates are floating-point and go through number_or_null, unlike the fields of the
    // quality event.
    o.emplace("fps", number_or_null(e.fps));
    o.emplace("kbps", number_or_null(e.kbps));
    o.emplace("lost", e.lost);
    return o;
  }
  // Tells only that a clipboard event came; none of its contents are written.
  json::Value operator()(const ev::Clipboard&) const { return with_event("clipboard"); }
  json::Value operator()(const ev::ShellOpen&) const { return with_event("shell_open"); }
  json::Value operator()(const ev::ShellOutput& e) const {
    auto o = with_event("shell_output");
    // Shell output is raw bytes, while a JSON string must be valid text, so bytes that are not
    // valid UTF-8 are replaced and the exact bytes cannot be recovered from the line.
    o.emplace("text", base::utf8::decode_lossy(
                          std::string_view(reinterpret_cast<const char*>(e.data.data()), e.data.size())));
    return o;
  }
  json::Value operator()(const ev::ShellExit& e) const {
    auto o = with_event("shell_exit");
    o.emplace("code", optional_value(e.code));
    o.emplace("message", optional_value(e.message));
    return o;
  }
  json::Value operator()(const ev::Ended& e) const {
    auto o = with_event("ended");
    o.emplace("reason", e.reason);
    return o;
  }
};

// Splits at white space, including non-ASCII white space, and yields no empty words. The views
// point into the line, which must outlive them. For "move 10 20" the space at 4 closes the word
// begun at 0, the space at 7 closes the one begun at 5, and "20", begun at 8, is added after the
// loop.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    // utf8::next moves pos past the character, so its start is kept first; a word must end before
    // the white space, not after it.
    const std::size_t here = pos;
    const char32_t c = base::utf8::next(line, pos);
    if (base::utf8::is_white_space(c)) {
      if (start) words.push_back(line.substr(*start, here - *start));
      start.reset();
    } else if (!start) {
      start = here;
    }
  }
  if (start) words.push_back(line.substr(*start));
  return words;
}

// Only a is lowered, so b must be given in lower case.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  return base::text::to_ascii_lower(a) == b;
}

// Decimal notation with an optional sign, fraction and exponent, or inf,
// infinity and nan in any letter case; nothing around it.
std::optional<double> parse_number(std::string_view word) {
  std::string_view body = word;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are handled before the digit scan, which would refuse them for having no digits.
  if (ascii_equal_ignore_case(body, "inf") || ascii_equal_ignore_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii_equal_ignore_case(body, "nan")) return negative ? -std::nan("") : std::nan("");
  // digits [. digits] | . digits, then [e|E [sign] digits]
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // A digit on either side of the point is enough: "5." and ".5" pass, "." and a lone sign do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // The scan must have used up the whole word. This refuses forms that strtod would take, such as
  // "0x10", where the scan stops at the x. For "-1.5e2" it ends at 5, the length of "1.5e2", and
  // strtod gives -150.
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating null, which a view into the line does not have.
  const std::string text(word);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;  // out-of-range values come back as infinity or zero
}

// An optional plus sign, then decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_display_id(std::string_view word) {
  // from_chars does not accept a plus sign, so it is dropped here; a second one fails the digit
  // check.
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  // Overflow shows as an error code: 4294967295 passes, 4294967296 is refused rather than wrapped.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

viewer::ViewerCommand control(proto::Control message) { return viewer::command::Control{std::move(message)}; }

}  // namespace

proto::json::Value viewer_event_to_json(const viewer::ViewerEvent& event) { return std::visit(ToJson{}, event); }

// Words beyond those a command needs are ignored. A blank line counts as no command.
std::optional<std::vector<viewer::ViewerCommand>> parse_headless_command(std::string_view line) {
  using C = proto::Control;
  const auto words = split_words(line);
  if (words.empty()) return std::nullopt;
  const std::string_view name = words[0];
  // A missing argument gives nothing instead of reading past the end of words.
  auto arg = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < words.size()) return words[i];
    return std::nullopt;
  };
  auto two_numbers = [&]() -> std::optional<std::pair<double, double>> {
    auto a = arg(1);
    auto b = arg(2);
    if (!a || !b) return std::nullopt;
    auto x = parse_number(*a);
    auto y = parse_number(*b);
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
  };

  std::vector<viewer::ViewerCommand> out;
  if (name == "pin") {
    auto pin = arg(1);
    if (!pin) return std::nullopt;
    out.push_back(viewer::command::Pin{std::string(*pin)});
  } else if (name == "key") {
    auto code = arg(1);
    if (!code) return std::nullopt;
    // A key line is a full stroke: press, then release, in that order, so the key is not left held
    // down.
    out.push_back(control(C::Key{std::string(*code), true}));
    out.push_back(control(C::Key{std::string(*code), false}));
  } else if (name == "move") {
    auto xy = two_numbers();
    if (!xy) return std::nullopt;
    out.push_back(control(C::PointerMove{xy->first, xy->second}));
  } else if (name == "click") {
    auto xy = two_numbers();
    if (!xy) return std::nullopt;
    // A click first moves the pointer to the spot, then presses and releases there; "click 3 4"
    // gives three commands, all at 3, 4.
    out.push_back(control(C::PointerMove{xy->first, xy->second}));
    out.push_back(control(C::PointerButton{proto::MouseButton::Left, true, xy->first, xy->second}));
    out.push_back(control(C::PointerButton{proto::MouseButton::Left, false, xy->first, xy->second}));
  } else if (name == "wheel") {
    auto d = two_numbers();
    if (!d) return std::nullopt;
    out.push_back(control(C::Wheel{d->first, d->second}));
  } else if (name == "text") {
    // Taken from the raw line, not from words, so that spacing inside the text survives: "text  a
    // b" sends " a b". The separator must be a space; "text" alone is refused.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    out.push_back(control(C::Text{std::string(line.substr(space + 1))}));
  } else if (name == "hangup") {
    out.push_back(viewer::command::End{});
  } else if (name == "display") {
    auto word = arg(1);
    if (!word) return std::nullopt;
    auto id = parse_display_id(*word);
    if (!id) return std::nullopt;
    out.push_back(control(C::SelectDisplay{*id}));
  } else if (name == "keyframe") {
    out.push_back(control(C::RequestKeyframe{}));
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace tolvexan::desktop
