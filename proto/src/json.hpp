// The JSON engine of every wire and settings record: a writer (compact or
// indented by two spaces), a streaming reader for plain records, and the
// buffered value ("content") that tagged enums are read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::proto::json {

// The error of every read: the reader's message and where it stood.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // NaN and the infinities as null
  void string(std::string_view v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element();
  void end_array();

 private:
  void newline();
  std::string& out_;
  bool pretty_;
  bool first_ = true;
  int depth_ = 0;
};

// Appends the shortest round-trip form of a finite double ("1.0", "0.25", "1e16").
void append_double(std::string& out, double v);
// Appends `v` as a JSON string body with the escapes of the wire format.
void append_escaped(std::string& out, std::string_view v);

// A JSON value held back whole: what tagged enums read their fields from.
struct Content {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f = 0;
  };
  std::string s;
  std::vector<Content> items;  // Seq: the elements; Map: key, value, key, value...

  // "integer `5`", "string \"x\"", "map"... as the error texts describe a value.
  std::string unexpected() const;
};

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };
  std::string unexpected() const;
};

// The streaming reader. Every operation returns false once an error is set;
// the first error wins.
class Reader {
 public:
  explicit Reader(std::string_view input) : p_(input.data()), n_(input.size()) {}

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_ws();
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  // Errors: at the current index, at the byte peeked, or without a position
  // (fixed later where the value that holds it ends).
  bool fail(std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail_custom(std::string message);
  bool fix();  // gives a custom error the current position; returns false
  bool failed() const { return failed_; }

  // Values. read_string expects the opening quote to be next.
  bool string(std::string& out);
  bool boolean(bool& out);
  bool number(Number& out);  // peeks past whitespace; invalid type if no number
  bool null_or(bool& is_null);  // consumes a `null` if one stands next
  bool skip();                   // any value, not counted against the depth
  bool content(Content& out);    // any value, held back
  bool invalid_type(std::string_view expected);  // describes the value ahead

  // Containers. enter() checks the depth and eats the bracket.
  bool enter();
  void leave() { ++depth_; }
  // Next member of an object: 1 with the key read, 0 at the closing brace.
  int next_key(std::string& key, bool& first);
  bool colon();
  // Next element of an array: 1 when one stands next, 0 at the closing bracket.
  int next_element(bool& first);
  bool end_object();
  bool end_array();
  // After a failure inside an object or array: step where serde-style readers do
  // before a custom error takes its position.
  void settle_object();
  void settle_array();

  // Only whitespace may follow the value.
  bool finish();
  JsonError error() const;
  // A buffer for object keys, shared by the nested readers of one message.
  std::string& key_buffer() { return key_; }

 private:
  bool ident(const char* rest);
  bool string_body(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint16_t& out);
  bool integer(bool positive, Number& out);
  bool skip_string();
  bool skip_number();

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 128;
  bool failed_ = false;
  bool has_pos_ = false;
  std::size_t err_index_ = 0;
  std::string err_;
  std::string scratch_;
  std::string key_;
};

// Fixed texts the record readers report themselves.
namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view expected_value = "expected value";
}  // namespace msg

// Texts of the type errors.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
// "struct X with m elements" / "... 1 element"
std::string with_elements(std::string_view prefix, std::size_t m);
// "m elements in sequence" / "1 element in sequence"
std::string in_sequence(std::size_t m);

// Turns a reader's error into the program's error value (kind "json").
Error to_error(const JsonError& e);

}  // namespace tolvexan::proto::json

// Declares the JSON operations of a record; their bodies come from the
// record's one declaration in its .cpp file (see json_kit.hpp).
#define TVX_JSON_RECORD(T)                                                                         \
  void serialize(::tolvexan::proto::json::Writer& w) const;                                        \
  static bool deserialize(::tolvexan::proto::json::Reader& r, T& out);                             \
  static bool deserialize_content(::tolvexan::proto::json::Content& c, T& out, std::string& err); \
  std::string to_json() const;                                                                     \
  std::string to_json_pretty() const;                                                              \
  static ::tolvexan::Result<T> from_json(std::string_view text);                                   \
  friend bool operator==(const T&, const T&) = default

// The same for a tagged enum (a struct holding a std::variant named `value`).
#define TVX_JSON_TAGGED(T)                                                                         \
  void serialize(::tolvexan::proto::json::Writer& w) const;                                        \
  static bool deserialize(::tolvexan::proto::json::Reader& r, T& out);                             \
  std::string to_json() const;                                                                     \
  static ::tolvexan::Result<T> from_json(std::string_view text);                                   \
  friend bool operator==(const T&, const T&) = default
