// The declaration kit: each record is declared once, as a table of its fields
// (key, member, flags), and its writer and both readers follow from it.
//
//   constexpr auto kPerson = json::record<Person>("Person",
//       json::field("email", &Person::email),
//       json::field("name", &Person::name, json::kDefault));
//   TVX_JSON_IMPL_RECORD(Person, kPerson)
//
// Only record .cpp files include this header.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json.hpp"

namespace tolvexan::proto::json {

// kDefault: a missing key (or array element) takes the field's default.
// kSkip: left out on writing while absent, empty, false or 0.
enum : unsigned { kDefault = 1, kSkip = 2 };

// One row of a record's table: the wire key, the member it maps to and the flags. The member type
// M is kept as `type`, because the missing-field checks need to know at compile time whether the
// member is an optional. The key is a view, so its text must outlive the table, as a string
// literal does.
template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*ptr;
  unsigned flags;
  using type = M;
};

// Deduces both the record type and the member type from the member pointer. With flags left at 0
// the field is always written, and an object being read must contain it unless its type is an
// optional.
template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*ptr, unsigned flags = 0) {
  return {key, ptr, flags};
}

// The order of `fields` matters: members are written in that order, and the array form is read by
// position. Reordering rows therefore changes what an array such as [1,2] means, while objects are
// still read by key.
template <class T, class... F>
struct StructDesc {
  std::string_view prefix;  // "struct " or "struct variant "
  std::string_view name;
  std::string_view wire;  // a variant's wire name
  std::tuple<F...> fields;
  using type = T;
  static constexpr std::size_t size = sizeof...(F);
  // Builds the type description used in error texts. A plain record passes an empty owner; a
  // variant passes its enum's name with "::", so a variant X of Control becomes "struct variant
  // Control::X".
  std::string expecting(std::string_view owner) const {
    std::string s(prefix);
    s += owner;
    s += name;
    return s;
  }
};

// T has to be named by the caller, since only the field types can be deduced. The wire name stays
// empty because a plain record has no tag.
template <class T, class... F>
constexpr StructDesc<T, F...> record(std::string_view name, F... f) {
  return {"struct ", name, {}, {f...}};
}

template <class T, class... F>
constexpr StructDesc<T, F...> variant(std::string_view wire, std::string_view name, F... f) {
  return {"struct variant ", name, wire, {f...}};
}

// `variants` and `wires` run in parallel. The index of the std::variant's current alternative
// selects from both when writing, so the descriptors must stand in the same order as the
// alternatives. With a different order, std::get in write_tagged would throw or the wrong tag
// would be written.
template <class... V>
struct TaggedDesc {
  std::string_view name;  // "Control"
  std::string_view tag;   // "t"
  std::tuple<V...> variants;
  std::array<std::string_view, sizeof...(V)> wires;
};

// The wire names are copied out of the variant descriptors into a plain array, so the non-template
// name lookup can take a pointer and a count.
template <class... V>
constexpr TaggedDesc<V...> tagged(std::string_view name, std::string_view tag, V... v) {
  return {name, tag, {v...}, {v.wire...}};
}

// Calls f(std::get<idx>(t)).
template <class Tuple, class F, std::size_t... I>
void for_index_impl(const Tuple& t, std::size_t idx, F&& f, std::index_sequence<I...>) {
  ((idx == I ? (f(std::get<I>(t)), 0) : 0), ...);
}
// Turns a run-time index into a compile-time tuple element. The callback is compiled for every
// element but runs for the matching one only; an index past the end calls nothing, so callers
// start with ok = false.
template <class... E, class F>
void for_index(const std::tuple<E...>& t, std::size_t idx, F&& f) {
  for_index_impl(t, idx, f, std::index_sequence_for<E...>{});
}
// Visits the elements from left to right and can't stop early. Callbacks that may fail keep an ok
// flag outside and do nothing once it is false.
template <class... E, class F>
void for_each(const std::tuple<E...>& t, F&& f) {
  std::apply([&](const auto&... e) { (f(e), ...); }, t);
}
// Linear search by key. The tuple's size is returned for an unknown key, which callers compare
// with D::size before using the index.
template <class... E>
std::size_t find_key(const std::tuple<E...>& t, std::string_view key) {
  std::size_t found = sizeof...(E), k = 0;
  for_each(t, [&](const auto& fd) {
    if (found == sizeof...(E) && fd.key == key) found = k;
    ++k;
  });
  return found;
}

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
// Told by a const serialize(Writer&) member. Unit enums have no members, so they fall through to
// the free functions found by argument-dependent lookup.
template <class T>
concept Record = requires(const T& v, Writer& w) { v.serialize(w); };

// The last branch takes every type not tested above, so a new integer width needs its own branch
// to be named correctly in errors.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// A JSON number into an integer field, with the range texts.
template <class I>
bool int_from(Number::Kind kind, std::uint64_t u, std::int64_t i, double f, I& out, std::string& err) {
  constexpr auto name = int_name<I>();
  // A number held as a double is refused for an integer field whatever its value, and as a type
  // error rather than a range error.
  if (kind == Number::Kind::F64) {
    Number n;
    n.kind = kind;
    n.f = f;
    err = invalid_type(n.unexpected(), name);
    return false;
  }
  if (kind == Number::Kind::U64) {
    // Compared in 64 bits before narrowing, so nothing wraps: 70000 for a uint16_t exceeds 65535
    // and is reported as an invalid value, not stored as 4464.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      err = invalid_value("integer `" + std::to_string(u) + "`", name);
      return false;
    }
    out = static_cast<I>(u);
    return true;
  }
  // An I64 number is refused for any unsigned field, whatever its sign. For signed fields the
  // lower bound is checked first, and the upper bound only for i >= 0, since casting a negative
  // value to unsigned would make it look huge. For int32_t, -5 passes and -3000000000 fails.
  if (std::is_unsigned_v<I> || i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
      (i >= 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
    err = invalid_value("integer `" + std::to_string(i) + "`", name);
    return false;
  }
  out = static_cast<I>(i);
  return true;
}

// ---------------------------------------------------------------- writing

template <class T>
void write_value(Writer& w, const T& v) {
  // The order of the branches counts: bool is also an unsigned integral type, so testing it later
  // would write 1 instead of true.
  if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_same_v<T, double>) w.f64(v);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) w.u64(v);
  else if constexpr (std::is_integral_v<T>) w.i64(v);
  else if constexpr (is_optional<T>::value) {
    // An absent optional reaches this point only if its field lacks kSkip, or if it is a vector
    // element; it then appears as null.
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  } else if constexpr (Record<T>) v.serialize(w);
  else serialize(w, v);  // unit enums, found beside their type
}

// Decides what kSkip leaves out: absent optionals, empty strings, false and zero. Every other type
// counts as non-empty here, vectors included.
template <class T>
bool is_empty_value(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

template <class T, class D>
void write_fields(Writer& w, const T& v, const D& d) {
  for_each(d.fields, [&](const auto& fd) {
    const auto& value = v.*(fd.ptr);
    // Must come before the key is written, since a key without a value would break the object.
    if ((fd.flags & kSkip) && is_empty_value(value)) return;
    w.key(fd.key);
    write_value(w, value);
  });
}

// The braces are kept apart from the fields so that write_tagged can put the tag into the same
// object ahead of them.
template <class T, class D>
void write_struct(Writer& w, const T& v, const D& d) {
  w.begin_object();
  write_fields(w, v, d);
  w.end_object();
}

// ---------------------------------------------------------------- reading a stream

template <class T>
bool read_value(Reader& r, T& v) {
  // Reads one value of the member's type, choosing the branch at compile time. On false the error
  // is already set in the reader, so callers just return.
  if constexpr (std::is_same_v<T, std::string>) {
    int c = r.peek_ws();
    if (c == '"') return r.string(v);
    if (c < 0) return r.fail_peek(msg::eof_value);
    return r.invalid_type("a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.boolean(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(msg::eof_value);
    // The first byte is checked here because number() doesn't know the target type, and the error
    // should name it, such as "u32".
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(std::is_same_v<T, double> ? "f64" : int_name<T>());
    Number n;
    if (!r.number(n)) return false;
    if constexpr (std::is_same_v<T, double>) {
      // Whole numbers are accepted for a double field, so 1 reads as 1.0. Integers beyond 2^53 may
      // be rounded.
      v = n.kind == Number::Kind::F64   ? n.f
          : n.kind == Number::Kind::U64 ? static_cast<double>(n.u)
                                        : static_cast<double>(n.i);
      return true;
    } else {
      std::string err;
      if (int_from(n.kind, n.u, n.i, n.f, v, err)) return true;
      // int_from knows nothing of positions, so its text is stored without one and fix() adds the
      // current index, just after the number. fix() returns false, which makes it the failure
      // result too.
      r.fail_custom(std::move(err));
      return r.fix();
    }
  } else if constexpr (is_optional<T>::value) {
    // Left unset, because it is read only after null_or() has succeeded.
    bool is_null;
    if (!r.null_or(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    // The value is built first and then read in place, so an optional stays engaged even if
    // reading it fails.
    v.emplace();
    return read_value(r, *v);
  } else if constexpr (is_vector<T>::value) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(msg::eof_value);
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    v.clear();
    bool first = true;
    int rc;
    // 1 means an element follows, 0 the closing bracket, and a negative result an error, which is
    // told apart after the loop.
    while ((rc = r.next_element(first)) == 1) {
      v.emplace_back();
      if (!read_value(r, v.back())) return false;
    }
    if (rc < 0) return false;
    r.leave();
    // Both ways give the right result: end_array() returns true, or fix() positions the error and
    // returns false.
    return r.end_array() || r.fix();
  } else if constexpr (Record<T>) {
    return T::deserialize(r, v);
  } else {
    return deserialize(r, v);
  }
}

// Checks an object after its last member. A field may be absent if it has kDefault or is an
// optional; it then keeps the value from T{}. Only the first missing field in table order is
// reported, and read_struct gives the error its position.
template <class T, class D>
bool missing_fields(Reader& r, T& out, const D& d, const bool* seen) {
  std::size_t k = 0;
  bool ok = true;
  for_each(d.fields, [&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::type;
    if (ok && !seen[k] && !(fd.flags & kDefault) && !is_optional<M>::value) {
      ok = false;
      r.fail_custom(missing_field(fd.key));
    }
    ++k;
  });
  (void)out;
  return ok;
}

template <class T, class D>
bool struct_from_map(Reader& r, T& out, const D& d) {
  // One slot more than there are fields, since a record without fields would otherwise need an
  // array of size zero.
  bool seen[D::size + 1] = {};
  // Nested readers reuse this buffer, so reading a member's value may overwrite the key. The key
  // must not be used after read_value; only idx is.
  std::string& key = r.key_buffer();
  bool first = true;
  int rc;
  while ((rc = r.next_key(key, first)) == 1) {
    std::size_t idx = find_key(d.fields, key);
    if (idx == D::size) {
      // Unknown keys are ignored, but their values must still be consumed to reach the next
      // member.
      if (!r.colon() || !r.skip()) return false;
      continue;
    }
    if (seen[idx]) {
      std::string dup = duplicate_field(key);
      // A repeated key fails at once, before its colon and value are read, so the first value
      // isn't overwritten.
      return r.fail_custom(std::move(dup));
    }
    seen[idx] = true;
    if (!r.colon()) return false;
    bool ok = false;
    for_index(d.fields, idx, [&](const auto& fd) { ok = read_value(r, out.*(fd.ptr)); });
    if (!ok) return false;
  }
  if (rc < 0) return false;
  return missing_fields(r, out, d, seen);
}

// Reads the array form, matching elements to fields by position. Surplus elements aren't consumed
// here; read_struct meets them when it calls end_array().
template <class T, class D>
bool struct_from_seq(Reader& r, T& out, const D& d) {
  bool first = true, ended = false, ok = true;
  std::size_t k = 0;
  for_each(d.fields, [&](const auto& fd) {
    if (!ok) return;
    if (!ended) {
      int rc = r.next_element(first);
      if (rc < 0) {
        ok = false;
        return;
      }
      if (rc == 1) {
        ok = read_value(r, out.*(fd.ptr));
        ++k;
        return;
      }
      // Remembers that the closing bracket was reached, so next_element() isn't asked again for
      // the remaining fields.
      ended = true;
    }
    // Stricter than the object form: an optional without kDefault must be present here. For a
    // record X with three required fields, [1] fails at k = 1 with the expectation "struct X with
    // 3 elements". k also counts defaulted fields that were passed over.
    if (!(fd.flags & kDefault)) {
      ok = false;
      r.fail_custom(invalid_length(k, with_elements(d.expecting(""), D::size)));
    }
    ++k;
  });
  return ok;
}

template <class T, class D>
bool read_struct(Reader& r, T& out, const D& d) {
  // Old contents are dropped first, so fields missing from the input hold their defaults and not
  // values from an earlier read.
  out = T{};
  int c = r.peek_ws();
  if (c == '{' || c == '[') {
    if (!r.enter()) return false;
    bool ok = c == '{' ? struct_from_map(r, out, d) : struct_from_seq(r, out, d);
    // Done before the result is looked at, so the depth is given back on failure as well.
    r.leave();
    if (!ok) {
      // Settling has to come before fix(), since it moves the reader to the place whose position
      // the error then takes.
      if (c == '{') r.settle_object();
      else r.settle_array();
      return r.fix();
    }
    return (c == '{' ? r.end_object() : r.end_array()) || r.fix();
  }
  if (c < 0) return r.fail_peek(msg::eof_value);
  return r.invalid_type(d.expecting(""));
}

// ---------------------------------------------------------------- reading held-back content

template <class T>
bool content_value(Content& c, T& v, std::string& err) {
  using K = Content::Kind;
  // The counterpart of read_value for buffered values. Errors go to `err` as plain text, since
  // content carries no position. The content is consumed: strings are moved out, so it can't be
  // read a second time.
  if constexpr (std::is_same_v<T, std::string>) {
    if (c.kind == K::String) {
      v = std::move(c.s);
      return true;
    }
    err = invalid_type(c.unexpected(), "a string");
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.kind == K::Bool) {
      v = c.b;
      return true;
    }
    err = invalid_type(c.unexpected(), "a boolean");
    return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (c.kind != K::U64 && c.kind != K::I64 && c.kind != K::F64) {
      err = invalid_type(c.unexpected(), std::is_same_v<T, double> ? "f64" : int_name<T>());
      return false;
    }
    if constexpr (std::is_same_v<T, double>) {
      v = c.kind == K::F64 ? c.f : c.kind == K::U64 ? static_cast<double>(c.u) : static_cast<double>(c.i);
      return true;
    } else {
      // Only the union member that matches the kind is read; the other arguments are passed as 0
      // and int_from ignores them.
      auto kind = c.kind == K::U64 ? Number::Kind::U64 : c.kind == K::I64 ? Number::Kind::I64 : Number::Kind::F64;
      return int_from(kind, c.kind == K::U64 ? c.u : 0, c.kind == K::I64 ? c.i : 0, c.kind == K::F64 ? c.f : 0,
                      v, err);
    }
  } else if constexpr (is_optional<T>::value) {
    if (c.kind == K::Null) {
      v.reset();
      return true;
    }
    v.emplace();
    return content_value(c, *v, err);
  } else if constexpr (is_vector<T>::value) {
    if (c.kind != K::Seq) {
      err = invalid_type(c.unexpected(), "a sequence");
      return false;
    }
    // Clearing before resizing makes every element a fresh default, with nothing left over from
    // earlier contents.
    v.clear();
    v.resize(c.items.size());
    for (std::size_t k = 0; k < c.items.size(); ++k) {
      if (!content_value(c.items[k], v[k], err)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    return T::deserialize_content(c, v, err);
  } else {
    return deserialize_content(c, v, err);
  }
}

// Applies the rules of the streaming readers to a buffered map or sequence. The owner only affects
// error texts.
template <class T, class D>
bool struct_from_content(Content& c, T& out, const D& d, std::string_view owner, std::string& err) {
  out = T{};
  if (c.kind == Content::Kind::Map) {
    bool seen[D::size + 1] = {};
    // Keys and values alternate in `items`, so the step is 2 and the value sits at k + 1: the
    // second member has its key at 2 and its value at 3.
    for (std::size_t k = 0; k + 1 < c.items.size(); k += 2) {
      std::size_t idx = find_key(d.fields, c.items[k].s);
      if (idx == D::size) continue;
      if (seen[idx]) {
        err = duplicate_field(c.items[k].s);
        return false;
      }
      seen[idx] = true;
      bool ok = false;
      for_index(d.fields, idx, [&](const auto& fd) { ok = content_value(c.items[k + 1], out.*(fd.ptr), err); });
      if (!ok) return false;
    }
    std::size_t k = 0;
    bool ok = true;
    for_each(d.fields, [&](const auto& fd) {
      using M = typename std::decay_t<decltype(fd)>::type;
      // The same rule as in missing_fields, but the text goes to `err` because there is no reader
      // here.
      if (ok && !seen[k] && !(fd.flags & kDefault) && !is_optional<M>::value) {
        ok = false;
        err = missing_field(fd.key);
      }
      ++k;
    });
    return ok;
  }
  if (c.kind == Content::Kind::Seq) {
    std::size_t k = 0;
    bool ok = true;
    for_each(d.fields, [&](const auto& fd) {
      if (!ok) return;
      if (k < c.items.size()) {
        ok = content_value(c.items[k], out.*(fd.ptr), err);
      } else if (!(fd.flags & kDefault)) {
        ok = false;
        err = invalid_length(k, with_elements(d.expecting(owner), D::size));
      }
      ++k;
    });
    // There is no closing bracket to catch surplus elements, so they are counted: three items for
    // two fields give length 3 against "2 elements in sequence". This is checked only if the
    // fields themselves were read without error.
    if (ok && c.items.size() > D::size) {
      err = invalid_length(c.items.size(), in_sequence(D::size));
      return false;
    }
    return ok;
  }
  err = invalid_type(c.unexpected(), d.expecting(owner));
  return false;
}

// ---------------------------------------------------------------- tagged enums

// A variant name read straight from the stream (the tag's value).
bool read_variant_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& idx);
// A variant name from held-back content (also by its index: `State` only).
bool content_variant_name(const Content& c, const std::string_view* names, std::size_t count, bool by_index,
                          std::size_t& idx, std::string& err);
// A unit enum from held-back content: its name, or a map of that one name to null or {}.
bool unit_enum_from_content(const Content& c, const std::string_view* names, std::size_t count, std::size_t& idx,
                            std::string& err);
// Reads the object or array of a tagged enum: the variant and the held-back rest.
bool read_tagged_parts(Reader& r, std::string_view enum_name, std::string_view tag, const std::string_view* names,
                       std::size_t count, std::size_t& idx, Content& rest);

template <class... V>
void write_tagged(Writer& w, const auto& value, const TaggedDesc<V...>& d) {
  w.begin_object();
  w.key(d.tag);
  // The tag is written before the fields, so a reader meets the variant's name first.
  w.string(d.wires[value.index()]);
  for_index(d.variants, value.index(), [&](const auto& vd) {
    using T = typename std::decay_t<decltype(vd)>::type;
    write_fields(w, std::get<T>(value), vd);
  });
  w.end_object();
}

// Turns the run-time variant index into a concrete type and fills it from the content. A failure
// leaves `err` set and `out` untouched.
template <class Variant, class... V>
bool variant_from_content(Content& rest, std::size_t idx, Variant& out, const TaggedDesc<V...>& d,
                          std::string& err) {
  std::string owner(d.name);
  owner += "::";
  bool ok = false;
  for_index(d.variants, idx, [&](const auto& vd) {
    using T = typename std::decay_t<decltype(vd)>::type;
    T v{};
    ok = struct_from_content(rest, v, vd, owner, err);
    // The value is built aside and assigned only when complete; its type selects the alternative
    // in the std::variant.
    if (ok) out = std::move(v);
  });
  return ok;
}

// Works in two steps: the whole enum is taken off the stream, giving the variant index and the
// buffered rest, then the fields are read from that rest. An error in a field is therefore
// positioned where the reader stands after the buffering, not at the field itself.
template <class Variant, class... V>
bool read_tagged(Reader& r, Variant& out, const TaggedDesc<V...>& d) {
  std::size_t idx = 0;
  Content rest;
  if (!read_tagged_parts(r, d.name, d.tag, d.wires.data(), d.wires.size(), idx, rest)) return false;
  std::string err;
  if (variant_from_content(rest, idx, out, d, err)) return true;
  r.fail_custom(std::move(err));
  return r.fix();
}

// ---------------------------------------------------------------- whole messages

template <class T>
std::string to_text(const T& v, bool pretty) {
  // Declared before the writer, which keeps a reference to it.
  std::string out;
  out.reserve(128);
  Writer w(out, pretty);
  v.serialize(w);
  return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  // finish() runs only after a successful read and rejects anything but whitespace after the
  // value, so `{} x` is an error even though the record itself was read.
  if (!T::deserialize(r, out) || !r.finish()) return to_error(r.error());
  return out;
}

}  // namespace tolvexan::proto::json

// Defines what TVX_JSON_RECORD declares. Use it in the namespace of T, after DESC, with one line
// per record. Because deserialize_content is defined as well, every field type must also be
// readable from content, even if the record is only ever read from a stream.
#define TVX_JSON_IMPL_RECORD(T, DESC)                                                                   \
  void T::serialize(::tolvexan::proto::json::Writer& w) const { ::tolvexan::proto::json::write_struct(w, *this, DESC); } \
  bool T::deserialize(::tolvexan::proto::json::Reader& r, T& out) {                                    \
    return ::tolvexan::proto::json::read_struct(r, out, DESC);                                         \
  }                                                                                                     \
  bool T::deserialize_content(::tolvexan::proto::json::Content& c, T& out, std::string& err) {   \
    return ::tolvexan::proto::json::struct_from_content(c, out, DESC, "", err);                        \
  }                                                                                                     \
  std::string T::to_json() const { return ::tolvexan::proto::json::to_text(*this, false); }            \
  std::string T::to_json_pretty() const { return ::tolvexan::proto::json::to_text(*this, true); }      \
  ::tolvexan::Result<T> T::from_json(std::string_view text) { return ::tolvexan::proto::json::from_text<T>(text); }

// Expects a member `value` holding the std::variant. Unlike records, these types get no
// deserialize_content, so one can't be a field of a record or variant made with this kit unless it
// supplies that function itself.
#define TVX_JSON_IMPL_TAGGED(T, DESC)                                                                   \
  void T::serialize(::tolvexan::proto::json::Writer& w) const {                                         \
    ::tolvexan::proto::json::write_tagged(w, value, DESC);                                              \
  }                                                                                                     \
  bool T::deserialize(::tolvexan::proto::json::Reader& r, T& out) {                                    \
    return ::tolvexan::proto::json::read_tagged(r, out.value, DESC);                                   \
  }                                                                                                     \
  std::string T::to_json() const { return ::tolvexan::proto::json::to_text(*this, false); }            \
  ::tolvexan::Result<T> T::from_json(std::string_view text) { return ::tolvexan::proto::json::from_text<T>(text); }
