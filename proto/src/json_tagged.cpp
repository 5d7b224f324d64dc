// Reading a tagged enum: the tag anywhere in the object (or first in an
// array), every other member held back until the value ends.
#include "proto/json_kit.hpp"

namespace tolvexan::proto::json {

namespace {

// Compares whole names byte for byte in table order, so "Left" does not match "left" and the first
// of two equal names would win. idx is written only on a match.
bool find_name(std::string_view s, const std::string_view* names, std::size_t count, std::size_t& idx) {
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == s) {
      idx = k;
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_variant_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& idx) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(msg::eof_value);
  if (c != '"') return r.invalid_type("variant identifier");
  std::string s;
  if (!r.string(s)) return false;
  if (find_name(s, names, count, idx)) return true;
  r.fail_custom(unknown_variant(s, names, count));
  return r.fix();
}

// Resolves a name from a value that is already buffered, so failures go into err as text and not
// into a reader. With by_index a number picks a place in names: for a count of 3, 2 is accepted
// and 3 is refused.
bool content_variant_name(const Content& c, const std::string_view* names, std::size_t count, bool by_index,
                          std::size_t& idx, std::string& err) {
  if (c.kind == Content::Kind::String) {
    if (find_name(c.s, names, count, idx)) return true;
    err = unknown_variant(c.s, names, count);
    return false;
  }
  if (by_index && c.kind == Content::Kind::U64) {
    if (c.u < count) {
      idx = static_cast<std::size_t>(c.u);
      return true;
    }
    err = invalid_value("integer `" + std::to_string(c.u) + "`",
                        "variant index 0 <= i < " + std::to_string(count));
    return false;
  }
  err = invalid_type(c.unexpected(), "variant identifier");
  return false;
}

// Three shapes name a unit variant here: "left", {"left": null} and {"left": {}}.
bool unit_enum_from_content(const Content& c, const std::string_view* names, std::size_t count, std::size_t& idx,
                            std::string& err) {
  const Content* name = &c;
  const Content* value = nullptr;
  if (c.kind == Content::Kind::Map) {
    // A map keeps its keys and values alternately in one flat list, so two items are exactly one
    // member. An empty map has none and two members make four.
    if (c.items.size() != 2) {
      err = invalid_value("map", "map with a single key");
      return false;
    }
    name = &c.items[0];
    value = &c.items[1];
  } else if (c.kind != Content::Kind::String) {
    err = invalid_type(c.unexpected(), "string or map");
    return false;
  }
  if (!content_variant_name(*name, names, count, false, idx, err)) return false;
  if (value && value->kind != Content::Kind::Null && !(value->kind == Content::Kind::Map && value->items.empty())) {
    err = invalid_type(value->unexpected(), "unit");
    return false;
  }
  return true;
}

// Splits a tagged value into the variant's place in names (idx) and its remaining members (rest).
// Nothing is typed yet, because the tag may come after members whose types depend on it.
bool read_tagged_parts(Reader& r, std::string_view enum_name, std::string_view tag, const std::string_view* names,
                       std::size_t count, std::size_t& idx, Content& rest) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(msg::eof_value);
  if (c == '{') {
    if (!r.enter()) return false;
    rest.kind = Content::Kind::Map;
    bool have_tag = false, first = true;
    std::string& key = r.key_buffer();
    int rc;
    while ((rc = r.next_key(key, first)) == 1) {
      if (key == tag) {
        if (have_tag) {
          r.fail_custom(duplicate_field(tag));
          r.settle_object();
          return r.fix();
        }
        have_tag = true;
        if (!r.colon() || !read_variant_name(r, names, count, idx)) return false;
        continue;
      }
      // The key goes in as a String item directly before its value, the alternating layout that
      // unit_enum_from_content also relies on. It is copied, since the same key buffer serves the
      // next member too.
      rest.items.emplace_back();
      rest.items.back().kind = Content::Kind::String;
      rest.items.back().s = key;
      if (!r.colon()) return false;
      rest.items.emplace_back();
      if (!r.content(rest.items.back())) return false;
    }
    if (rc < 0) return false;
    r.leave();
    if (!r.end_object()) return false;
    // Only the end of the object proves the tag absent, as it may be the last member.
    if (!have_tag) {
      r.fail_custom(missing_field(tag));
      return r.fix();
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    rest.kind = Content::Kind::Seq;
    bool first = true;
    int rc = r.next_element(first);
    if (rc < 0) return false;
    if (rc == 0) {
      r.fail_custom(missing_field(tag));
      r.settle_array();
      return r.fix();
    }
    // The tag is consumed here and never enters rest: ["a", 1, 2] leaves [1, 2].
    if (!read_variant_name(r, names, count, idx)) return false;
    while ((rc = r.next_element(first)) == 1) {
      rest.items.emplace_back();
      if (!r.content(rest.items.back())) return false;
    }
    if (rc < 0) return false;
    r.leave();
    return r.end_array();
  }
  // A scalar is read in full first, so that the error can say what was found.
  Content scalar;
  if (!r.content(scalar)) return false;
  r.fail_custom(invalid_type(scalar.unexpected(), "internally tagged enum " + std::string(enum_name)));
  return r.fix();
}

}  // namespace tolvexan::proto::json
