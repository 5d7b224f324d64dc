/*
 * Writes JSON into a string and reads it from a byte range. Writer puts commas and line breaks
 * before a key or element, so its caller announces each member with key() or element() and then
 * writes the value. Reader moves one cursor, i_, forward over the n_ bytes at p_; callers open a
 * container with enter(), loop over next_key() or next_element(), and close it with end_object()
 * or end_array(). The first failure is kept and later ones are ignored, so callers just pass false
 * upward and ask error() at the end. finish() comes last and refuses anything but white space
 * after the value.
 */
#include "proto/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <algorithm>

#include "base/text.hpp"

namespace tolvexan::proto::json {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr char kHex[] = "0123456789abcdef";

// 0: plain; 1: needs an escape.
constexpr auto kEscapeTable = [] {
  // Reader uses the same table to find where a run of plain string bytes ends: at a quote, a
  // backslash or a control byte. Bytes from 0x80 up count as plain, so UTF-8 passes through.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

// JSON allows just these four; std::isspace would also take vertical tab and form feed.
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Rust-style debug quoting of a text, as type errors show strings.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double f) {
  if (std::isnan(f)) return "floating point `NaN`";
  if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
  std::string out = "floating point `";
  // Uses the writer's own format, so a whole number still shows as a float: 2 reads `2.0`.
  append_double(out, f);
  out += '`';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- writing

void append_double(std::string& out, double v) {
  // -0.0 == 0 holds, so only signbit can keep the sign. Zero is settled here because the layout
  // below relies on a nonzero first digit.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 17, so both buffers have room to spare.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci: d[.ddd]e(+|-)XX
  size_t e = sci.find('e');
  char digits[24];
  size_t len = 0;
  for (size_t k = 0; k < e; ++k) {
    if (sci[k] != '.') digits[len++] = sci[k];
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // With the digits read as 0.ddd, the value is that times 10 to the kk. 150 is 1.5e+02, so the
  // digits are "15" and kk is 3.
  int kk = exp10 + 1;  // position of the decimal point
  int n = static_cast<int>(len);
  // A whole number is filled up with zeros and keeps ".0" to stay a float: "15" with kk 3 gives
  // 150.0.
  if (n <= kk && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "1234" with kk 2 gives 12.34.
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, len - static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values get up to four zeros after the point: 1.5e-04 has kk -3 and gives 0.00015.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    // Everything else keeps an exponent, without plus sign or padding: 1e+16 becomes 1e16 and
    // 1e-06 becomes 1e-6.
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr);
  }
}

void append_escaped(std::string& out, std::string_view v) {
  // start marks the first byte not yet copied. Plain runs are appended whole, either before an
  // escape or after the loop.
  size_t start = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(v[k]);
    if (!kEscapeTable[c]) continue;
    out.append(v.data() + start, k - start);
    start = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(v.data() + start, v.size() - start);
}

void Writer::u64(std::uint64_t v) {
  // The longest 64-bit texts have 20 characters, so to_chars can't run out of room here or in i64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  // JSON has no way to write NaN or infinity, so they become null and do not read back as numbers.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  append_double(out_, v);
}

void Writer::string(std::string_view v) {
  out_ += '"';
  append_escaped(out_, v);
  out_ += '"';
}

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::begin_object() {
  out_ += '{';
  ++depth_;
  // One flag serves all depths. It is true just after an opening bracket, and closing a container
  // sets it to false, because that container was itself a member of the one around it.
  first_ = true;
}

// Must be called before each value in an object; it writes the comma, the line break and the name,
// while the value is left to the caller.
void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline();
  string(k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object() {
  --depth_;
  // first_ is still true in an empty object, which therefore stays "{}" even in pretty form.
  // depth_ was lowered first so that the brace lines up with the line that opened it.
  if (pretty_ && !first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  out_ += '[';
  ++depth_;
  first_ = true;
}

// The array's counterpart of key(): call it before each value, or the commas go missing.
void Writer::element() {
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline();
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_ += ']';
  first_ = false;
}

// ---------------------------------------------------------------- texts

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error to_error(const JsonError& e) { return Error(e.to_string(), "json"); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The wording depends on count: none, one name, two joined by "or", and from three on "one of `a`,
// `b`, `c`". names is not read when count is 0.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string s = "unknown variant `" + std::string(name) + "`, ";
  if (count == 0) return s + "there are no variants";
  s += "expected ";
  if (count == 1) return s + "`" + std::string(names[0]) + "`";
  if (count == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (size_t k = 0; k < count; ++k) {
    if (k) s += ", ";
    s += '`';
    s += names[k];
    s += '`';
  }
  return s;
}

std::string with_elements(std::string_view prefix, std::size_t m) {
  return std::string(prefix) + " with " + std::to_string(m) + (m == 1 ? " element" : " elements");
}

std::string in_sequence(std::size_t m) {
  return std::to_string(m) + (m == 1 ? " element in sequence" : " elements in sequence");
}

std::string Number::unexpected() const {
  switch (kind) {
    case Kind::U64: return "integer `" + std::to_string(u) + "`";
    case Kind::I64: return "integer `" + std::to_string(i) + "`";
    case Kind::F64: return describe_float(f);
  }
  return {};
}

std::string Content::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return "integer `" + std::to_string(u) + "`";
    case Kind::I64: return "integer `" + std::to_string(i) + "`";
    case Kind::F64: return describe_float(f);
    case Kind::String: return "string " + debug_quoted(s);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return {};
}

// ---------------------------------------------------------------- reading

int Reader::peek_ws() {
  while (i_ < n_ && is_ws(static_cast<unsigned char>(p_[i_]))) ++i_;
  // The byte comes back as 0 to 255 and is not consumed. The unsigned cast matters: a byte from
  // 0x80 up could otherwise turn negative and pass for the -1 that means the end.
  return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1;
}

// For errors found after consuming the offending byte: i_ bytes have been read, which makes that
// byte's column count from 1. In "tru!" the '!' is the fourth byte read and is reported at column
// 4.
bool Reader::fail(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  has_pos_ = true;
  err_index_ = i_;
  err_ = message;
  return false;
}

// For errors found while only looking at the next byte: one is added to count it, but never past
// the end. In "[1 2]" the cursor rests on index 3 and the error is at column 4.
bool Reader::fail_peek(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  has_pos_ = true;
  err_index_ = std::min(n_, i_ + 1);
  err_ = message;
  return false;
}

// Keeps the message without a place; fix() adds the place once the cursor stands where the error
// should point.
bool Reader::fail_custom(std::string message) {
  if (failed_) return false;
  failed_ = true;
  has_pos_ = false;
  err_ = std::move(message);
  return false;
}

// Returns false in every case, so that a caller can end with it. A position already set is left
// alone.
bool Reader::fix() {
  if (failed_ && !has_pos_) {
    has_pos_ = true;
    err_index_ = i_;
  }
  return false;
}

JsonError Reader::error() const {
  JsonError e;
  e.message = err_;
  size_t at = has_pos_ ? err_index_ : i_;
  size_t line = 1, start = 0;
  for (size_t k = 0; k < at; ++k) {
    if (p_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  e.line = line;
  e.column = at - start;
  return e;
}

// The caller has eaten the first letter. What follows the word is not looked at: in "nullx" the x
// is left for the next read to refuse.
bool Reader::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (i_ >= n_) return fail(kEofValue);
    char c = p_[i_++];
    if (c != *rest) return fail(kExpectedIdent);
  }
  return true;
}

bool Reader::hex4(std::uint16_t& out) {
  if (i_ + 4 > n_) {
    // Jumping to the end makes the error point at the end of the text instead of at the escape.
    i_ = n_;
    return fail(kEofString);
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p_[i_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return fail(kInvalidEscape);
    v = (v << 4) | d;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Reader::escape(std::string& out) {
  if (i_ >= n_) return fail(kEofString);
  char c = p_[i_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(kInvalidEscape);
  }
  std::uint16_t n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(kLoneSurrogate);
  // Anything outside the surrogate range is a whole character by itself.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    base::utf8::append(out, n1);
    return true;
  }
  if (i_ >= n_) return fail(kEofString);
  if (p_[i_] != '\\') {
    // Eaten before failing so that fail() counts the offending byte in the column.
    ++i_;
    return fail(kEndOfHexEscape);
  }
  ++i_;
  if (i_ >= n_) return fail(kEofString);
  if (p_[i_] != 'u') {
    ++i_;
    return fail(kEndOfHexEscape);
  }
  ++i_;
  std::uint16_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
  char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
  base::utf8::append(out, cp);
  return true;
}

bool Reader::string_body(std::string& out) {
  out.clear();
  // Remembers whether any raw byte from 0x80 up was seen. Escapes add whole characters, so without
  // such a byte the UTF-8 check can be skipped.
  bool raw_high = false;
  size_t start = i_;
  while (true) {
    while (i_ < n_ && !kEscapeTable[static_cast<unsigned char>(p_[i_])]) {
      raw_high |= static_cast<unsigned char>(p_[i_]) >= 0x80;
      ++i_;
    }
    if (i_ >= n_) return fail(kEofString);
    char c = p_[i_];
    if (c == '"') {
      out.append(p_ + start, i_ - start);
      ++i_;
      if (raw_high && !base::utf8::is_valid(out)) return fail(kInvalidUnicode);
      return true;
    }
    if (c == '\\') {
      out.append(p_ + start, i_ - start);
      ++i_;
      // escape() appends straight to out, so the run before the backslash has to be copied first
      // and start moved past the escape afterwards.
      if (!escape(out)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail(kControlCharacter);
  }
}

// Call only when peek_ws() has shown a quote: the byte is stepped over without a check.
bool Reader::string(std::string& out) {
  ++i_;  // the opening quote
  return string_body(out);
}

bool Reader::skip_string() {
  ++i_;
  while (true) {
    while (i_ < n_ && !kEscapeTable[static_cast<unsigned char>(p_[i_])]) ++i_;
    if (i_ >= n_) return fail(kEofString);
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail(kControlCharacter);
    ++i_;
    if (i_ >= n_) return fail(kEofString);
    char e = p_[i_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored;
        if (!hex4(ignored)) return false;
        break;
      }
      default: return fail(kInvalidEscape);
    }
  }
}

bool Reader::boolean(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    ++i_;
    // Set before the rest of the word is checked, so out means something only when true is
    // returned.
    out = true;
    return ident("rue") || fix();
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return ident("alse") || fix();
  }
  if (c < 0) return fail_peek(kEofValue);
  return invalid_type("a boolean");
}

// True with is_null false means that no null starts here and the value is still unread. False
// means a word beginning with n was not null.
bool Reader::null_or(bool& is_null) {
  is_null = false;
  if (peek_ws() != 'n') return true;
  ++i_;
  is_null = true;
  return ident("ull");
}

// After an optional '-' was eaten.
bool Reader::integer(bool positive, Number& out) {
  // Steps back over the minus sign, so that the conversion to double below sees the whole number.
  size_t begin = i_ - (positive ? 0 : 1);
  if (i_ >= n_) return fail(kEofValue);
  char c = p_[i_++];
  std::uint64_t sig = 0;
  bool long_int = false;
  if (c == '0') {
    // A leading zero must stand alone: 0 and 0.5 are fine, 01 is not.
    if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
      // Tests for overflow before multiplying. At 1844674407370955161 a further 5 still fits and
      // gives the largest 64-bit value, while a 6 does not. The remaining digits are then only
      // stepped over.
      if (!long_int && (sig > (UINT64_MAX - d) / 10)) long_int = true;
      if (!long_int) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return fail(kInvalidNumber);
  }
  // An integer too long for 64 bits is not an error; it is read as a double.
  bool is_float = long_int;
  if (i_ < n_ && p_[i_] == '.') {
    is_float = true;
    ++i_;
    size_t digits = 0;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
      ++i_;
      ++digits;
    }
    if (digits == 0) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return fail(kEofValue);
    char d = p_[i_++];
    if (d < '0' || d > '9') return fail(kInvalidNumber);
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = sig;
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
      // -0 becomes the double -0.0, since integers have no negative zero. Values below the
      // smallest int64 also become doubles.
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Number::Kind::I64;
      // The subtraction wraps in unsigned arithmetic, so it also works for 2^63, whose positive
      // value int64 can't hold. For 5 it gives 2^64 - 5, which converts to -5.
      out.i = static_cast<std::int64_t>(0 - sig);
    }
    return true;
  }
  // The text is a valid JSON number here; convert it correctly rounded.
  double v = 0;
  auto res = std::from_chars(p_ + begin, p_ + i_, v);
  // from_chars reports too large and too small alike and leaves v unchanged. strtod tells them
  // apart: 1e400 gives infinity, refused below, and 1e-400 gives a value at or near zero, which is
  // kept. It needs a terminated string, hence the copy.
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(p_ + begin, i_ - begin);
    v = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(v)) return fail(kNumberOutOfRange);
  out.kind = Number::Kind::F64;
  out.f = v;
  return true;
}

// Checks the same grammar as integer() but computes nothing, so a number too large for a double
// passes here. A minus sign must already be eaten.
bool Reader::skip_number() {
  if (i_ >= n_) return fail(kInvalidNumber);
  char c = p_[i_++];
  if (c == '0') {
    if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
  } else {
    return fail(kInvalidNumber);
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    size_t digits = 0;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
      ++i_;
      ++digits;
    }
    if (digits == 0) return fail_peek(kInvalidNumber);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return fail(kInvalidNumber);
    char d = p_[i_++];
    if (d < '0' || d > '9') return fail(kInvalidNumber);
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
  }
  return true;
}

bool Reader::number(Number& out) {
  int c = peek_ws();
  // Three outcomes: a number, a recorded error, or false with no error recorded when the next byte
  // can't begin a number.
  if (c < 0) return fail_peek(kEofValue);
  if (c == '-') {
    ++i_;
    return integer(false, out);
  }
  if (c >= '0' && c <= '9') return integer(true, out);
  return false;  // the caller reports the invalid type
}

// Reads the value standing here in order to name it in the message. If a scalar is malformed, its
// syntax error is reported instead of the type error. Arrays and objects are named by their
// bracket and not read.
bool Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"':
      if (!string(scratch_)) return false;
      found = "string " + debug_quoted(scratch_);
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        if (!number(num)) return false;
        found = num.unexpected();
        break;
      }
      return fail_peek(c < 0 ? kEofValue : kExpectedValue);
  }
  // The position is fixed after the value was read, so for a scalar the error points at its last
  // byte.
  fail_custom(json::invalid_type(found, expected));
  return fix();
}

bool Reader::enter() {
  // depth_ counts down the levels still allowed, and reaching 0 fails before the bracket is eaten:
  // starting from 3, two nested containers open and the third is refused. The caller gives the
  // level back with leave() when its loop ends.
  if (--depth_ == 0) return fail_peek(kRecursionLimit);
  ++i_;
  return true;
}

// Answers 1 with a key read, 0 at the closing brace, which is left for end_object(), and -1 after
// a failure. first must start as true for each object; after a key the caller goes on with
// colon().
int Reader::next_key(std::string& key, bool& first) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c < 0) return fail_peek(kEofObject), -1;
  if (!first) {
    if (c != ',') return fail_peek(kExpectedObjectCommaOrEnd), -1;
    ++i_;
    c = peek_ws();
  }
  first = false;
  if (c == '"') return string(key) ? 1 : -1;
  // A comma was just eaten, so a brace here means something like {"a":1,}. The same byte before
  // the comma was the normal end.
  if (c == '}') return fail_peek(kTrailingComma), -1;
  if (c < 0) return fail_peek(kEofValue), -1;
  return fail_peek(kKeyMustBeString), -1;
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return c < 0 ? fail_peek(kEofObject) : fail_peek(kExpectedColon);
}

// Works as next_key() does: 1 with the cursor at an element, 0 at a bracket left for end_array(),
// -1 on failure. The element itself is not checked, so "[x]" fails in whatever reads it.
int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c < 0) return fail_peek(kEofList), -1;
  if (!first) {
    if (c != ',') return fail_peek(kExpectedListCommaOrEnd), -1;
    ++i_;
    c = peek_ws();
  }
  first = false;
  if (c == ']') return fail_peek(kTrailingComma), -1;
  if (c < 0) return fail_peek(kEofValue), -1;
  return 1;
}

bool Reader::end_object() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  // A comma can be next when the caller stopped before next_key() answered 0.
  if (c == ',') return fail_peek(kTrailingComma);
  if (c < 0) return fail_peek(kEofObject);
  return fail_peek(kTrailingCharacters);
}

bool Reader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    // Looks past the comma to choose the message: "[1,]" has a trailing comma, while "[1,2]" read
    // for one element has trailing characters.
    return peek_ws() == ']' ? fail_peek(kTrailingComma) : fail_peek(kTrailingCharacters);
  }
  if (c < 0) return fail_peek(kEofList);
  return fail_peek(kTrailingCharacters);
}

// Moves past the closing brace if it is next and otherwise just over white space; it never records
// an error.
void Reader::settle_object() {
  if (peek_ws() == '}') ++i_;
}

// Like settle_object(), but it also steps over one comma and the white space behind it.
void Reader::settle_array() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
}

bool Reader::skip() {
  // Containers are tracked on a stack of their opening brackets; the depth
  // limit does not apply here.
  std::string stack;
  // Each round takes one scalar or opening bracket, then closes what ends there, then reads the
  // next key if an object is still open. In [{"a":1}] the stack grows to "[{", the 1 is skipped,
  // and the two closing brackets empty it, which ends the skip.
  while (true) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case 'n': ++i_; if (!ident("ull")) return false; break;
      case 't': ++i_; if (!ident("rue")) return false; break;
      case 'f': ++i_; if (!ident("alse")) return false; break;
      case '-': ++i_; if (!skip_number()) return false; break;
      case '"': if (!skip_string()) return false; break;
      case '[':
      case '{':
        stack += static_cast<char>(c);
        ++i_;
        opened = true;
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek(c < 0 ? kEofValue : kExpectedValue);
    }
    // Right after an opening bracket only a value or the closing bracket may follow; after a
    // finished value it must be a comma or the closing bracket.
    bool accept_comma = !opened;
    if (stack.empty()) return true;
    // Close every container that ends here; stop before the next value.
    while (true) {
      char frame = stack.back();
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        stack.pop_back();
        if (stack.empty()) return true;
        // The container just closed is a finished value of the one around it, so a comma may
        // follow now.
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_peek(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) return fail_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    // Members of an object need their key and colon before the next round can take the value.
    if (stack.back() == '{') {
      int d = peek_ws();
      if (d == '"') {
        if (!skip_string()) return false;
      } else {
        return fail_peek(d < 0 ? kEofObject : kKeyMustBeString);
      }
      d = peek_ws();
      if (d != ':') return fail_peek(d < 0 ? kEofObject : kExpectedColon);
      ++i_;
    }
  }
}

// Reads any value into a tree. Only the member that belongs to kind is set, and others may keep
// old data when out is reused. After a failure out may be partly filled.
bool Reader::content(Content& out) {
  int c = peek_ws();
  out.items.clear();
  switch (c) {
    case 'n': ++i_; out.kind = Content::Kind::Null; return ident("ull");
    case 't': ++i_; out.kind = Content::Kind::Bool; out.b = true; return ident("rue");
    case 'f': ++i_; out.kind = Content::Kind::Bool; out.b = false; return ident("alse");
    case '"': out.kind = Content::Kind::String; return string(out.s);
    case '[': {
      if (!enter()) return false;
      out.kind = Content::Kind::Seq;
      int r;
      bool first = true;
      while ((r = next_element(first)) == 1) {
        out.items.emplace_back();
        // The nested call grows the child's own items, not this vector, so the reference to back()
        // stays good.
        if (!content(out.items.back())) return false;
      }
      if (r < 0) return false;
      leave();
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      out.kind = Content::Kind::Map;
      int r;
      bool first = true;
      // A map is stored flat, key then value, so {"a":1,"b":2} gives four items with the keys at 0
      // and 2. Order and repeated keys are kept.
      while ((r = next_key(scratch_, first)) == 1) {
        out.items.emplace_back();
        out.items.back().kind = Content::Kind::String;
        // Copied before the value is read, because a nested map reads its keys into the same
        // scratch_.
        out.items.back().s = scratch_;
        if (!colon()) return false;
        out.items.emplace_back();
        if (!content(out.items.back())) return false;
      }
      if (r < 0) return false;
      // The level is given back before the closing brace is read, matching the enter() above.
      leave();
      return end_object();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        if (!number(num)) return false;
        switch (num.kind) {
          case Number::Kind::U64: out.kind = Content::Kind::U64; out.u = num.u; break;
          case Number::Kind::I64: out.kind = Content::Kind::I64; out.i = num.i; break;
          case Number::Kind::F64: out.kind = Content::Kind::F64; out.f = num.f; break;
        }
        return true;
      }
      return fail_peek(c < 0 ? kEofValue : kExpectedValue);
  }
}

// White space after the value is fine; in "1 2" the 2 is refused at column 3. An earlier failure
// also gives false and keeps its own message.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
  return true;
}

}  // namespace tolvexan::proto::json
