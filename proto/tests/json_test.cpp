// The engine's bytes and its acceptance rules, through the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/control.hpp"
#include "proto/records.hpp"
#include "proto/shell.hpp"
#include "proto/signal.hpp"
#include "proto/value.hpp"

namespace tolvexan::proto {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = T::from_json(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string("(decoded)") : r.error().message();
}

// Returns the bare number text, with no container around it.
std::string f64(double v) {
  std::string s;
  json::Writer w(s);
  w.f64(v);
  return s;
}

// Pins the number format. Whole values keep a ".0" (1500.0), large ones turn to an exponent at
// 1e16, and 1e-5 is still written out as 0.00001 while 1.5e-7 is not. Negative zero keeps its
// sign. NaN and the infinities become null, since JSON has no form for them. The widened 1.0f /
// 3.0f shows that the digits are those of the double, not of the float it came from.
TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},          {1.0, "1.0"},       {1500.0, "1500.0"},    {0.25, "0.25"},   {0.0001, "0.0001"},
      {123.25, "123.25"},    {1e16, "1e16"},     {1.5e-7, "1.5e-7"},    {0.0, "0.0"},     {-0.0, "-0.0"},
      {-2.5, "-2.5"},        {1e-5, "0.00001"},  {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e20"}, {static_cast<double>(1.0f / 3.0f), "0.3333333432674408"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

TEST(JsonWriter, EscapesExactlyTheControlCharacters) {
  Control c = Control::Text{std::string("a\nb\"c\td\\e\x1f\x01\b\f\r/é\x7f")};
  EXPECT_EQ(c.to_json(), "{\"t\":\"text\",\"text\":\"a\\nb\\\"c\\td\\\\e\\u001f\\u0001\\b\\f\\r/é\x7f\"}");
}

// Covers key order and the compact form: "b" is inserted first yet written second, because Value
// sorts its keys.
TEST(JsonWriter, PrettyValueAndEmptyContainers) {
  json::Value::Object o;
  o.emplace("b", json::Value(json::Value::Array{}));
  o.emplace("a", json::Value(1));
  EXPECT_EQ(json::Value(o).to_json(), R"({"a":1,"b":[]})");
  // The same record gives two orders: sorted by key through to_json_value, and in the order of its
  // fields through to_json.
  DisplayInfo d{1, "Main display", 1920, 1080, true};
  EXPECT_EQ(d.to_json_value().to_json(), R"({"height":1080,"id":1,"main":true,"name":"Main display","width":1920})");
  EXPECT_EQ(d.to_json(), R"({"id":1,"name":"Main display","width":1920,"height":1080,"main":true})");
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"email\":\"a\"} x", "trailing characters at line 1 column 15"},
      {"{\"email\":\"a\"}\r\n", nullptr},
      {"{\"email\":\"a\",}", "trailing comma at line 1 column 14"},
      {"{\"email\" \"a\"}", "expected `:` at line 1 column 10"},
      {"{\"email\":\"a\" \"name\":\"b\"}", "expected `,` or `}` at line 1 column 14"},
      {"{\"email\":\"a", "EOF while parsing a string at line 1 column 11"},
      {"{\"email\":\"a\"", "EOF while parsing an object at line 1 column 12"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"email\":\"a\\x\"}", "invalid escape at line 1 column 13"},
      {"{\"email\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"email\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"email\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"email\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"email\":tru}", "expected ident at line 1 column 13"},
      {"{\"email\":\"a\",\"x\":01}", "invalid number at line 1 column 19"},
      {"{\"email\":\"a\",\"x\":[1,2}", "expected `,` or `]` at line 1 column 22"},
      {"{\"email\":\"a\",\"x\":[1,]}", "expected value at line 1 column 21"},
      {"[\"a\",\"b\",]", "trailing comma at line 1 column 10"},
      {"[\"a\",\"b\",\"c\"]", "trailing characters at line 1 column 10"},
      {"{\n\"email\": 5}", "invalid type: integer `5`, expected a string at line 2 column 10"},
  };
  for (const auto& c : cases) {
    auto r = Person::from_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      // The placeholder stands in when decoding succeeds, so error() is not asked of a good result
      // and the mismatch reads clearly.
      EXPECT_EQ(r.ok() ? "(decoded)" : r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, StringEscapesAndSurrogates) {
  auto r = Person::from_json(R"({"email":"\u00e9\/\ud83d\ude00\"\\\b\f\n\r\t"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->email, "é/\xF0\x9F\x98\x80\"\\\b\f\n\r\t");
}

// Uses the array form, in which the tag comes first and the fields follow in order. The spelling
// decides the type: 1.0 and 1e3 are floating point and refused for a u32 despite being whole.
// 4294967296 is one past the u32 range, while 18446744073709551616 is one past 64 bits and so
// turns into a double. An f64 takes the integer 1 but not null, so a NaN written as null does not
// read back. 1e400 is an error rather than infinity.
TEST(JsonReader, Numbers) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"(["select_display",4294967295])", nullptr},
      {R"(["select_display",-1])", "invalid value: integer `-1`, expected u32"},
      {R"(["select_display",1.0])", "invalid type: floating point `1.0`, expected u32"},
      {R"(["select_display",1e3])", "invalid type: floating point `1000.0`, expected u32"},
      {R"(["select_display",4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["select_display",18446744073709551616])", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"(["select_display",-0])", "invalid type: floating point `-0.0`, expected u32"},
      {R"(["pointer_move",1,-2.5e-3])", nullptr},
      {R"(["pointer_move",1e400,0])", "number out of range at line 1 column 21"},
      {R"(["pointer_move",null,0])", "invalid type: null, expected f64"},
      {R"(["pointer_move",1.,0])", "invalid number at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = Control::from_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text;
      continue;
    }
    // A fatal check, because the next line reads the error; it also ends the test, so later cases
    // do not run.
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the beginning alone, so an entry may leave out what follows, such as the position.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << " -> " << r.error().message();
  }
}

// An unknown member of a Person may nest 200 deep, but the same member in a tagged Control object
// hits the limit.
TEST(JsonReader, RecursionLimit) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_TRUE(Person::from_json("{\"email\":\"a\",\"x\":" + deep + "}").ok());
  auto r = Control::from_json("{\"t\":\"release_all\",\"x\":" + deep + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("recursion limit exceeded")) << r.error().message();
  // The outer object counts as a level: 126 arrays make 127 levels and pass, while 127 arrays make
  // 128 and fail.
  std::string ok(126, '[');
  ok += std::string(126, ']');
  EXPECT_TRUE(Control::from_json("{\"t\":\"release_all\",\"x\":" + ok + "}").ok());
  std::string bad(127, '[');
  bad += std::string(127, ']');
  EXPECT_FALSE(Control::from_json("{\"t\":\"release_all\",\"x\":" + bad + "}").ok());
}

// Covers surrounding spaces, sorted keys, kept array order and the last of two equal keys winning:
// "k" ends as 2.
TEST(JsonValue, ReadsAnyDocument) {
  auto v = json::Value::from_json(R"( {"b":[1,-2,0.5,"x",null,true],"a":{"k":1,"k":2}} )");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_json(), R"({"a":{"k":2},"b":[1,-2,0.5,"x",null,true]})");
  // A second value after the first is refused, not ignored.
  EXPECT_FALSE(json::Value::from_json("[1] 2").ok());
}

}  // namespace
}  // namespace tolvexan::proto
