/*
 * Converts the generic Value to JSON text and back. Reading goes through the reader's Content
 * tree, which from_content moves into a Value; writing walks the Value recursively into a Writer.
 * Both recurse once per nesting level, so stack use grows with depth.
 */
#include "proto/value.hpp"

#include "proto/json.hpp"

namespace tolvexan::proto::json {

namespace {

// The as_ calls return pointers, so the tests ask which type is held, not whether it is truthy:
// false, 0 and "" are written as themselves.
void write(Writer& w, const Value& v) {
  if (v.is_null()) w.null();
  else if (auto b = v.as_bool()) w.boolean(*b);
  else if (auto u = v.as_u64()) w.u64(*u);
  else if (auto i = v.as_i64()) w.i64(*i);
  else if (auto f = v.as_f64()) w.f64(*f);
  else if (auto s = v.as_string()) w.string(*s);
  else if (auto a = v.as_array()) {
    w.begin_array();
    for (const auto& e : *a) {
      w.element();
      write(w, e);
    }
    w.end_array();
  } else if (auto o = v.as_object()) {
    w.begin_object();
    for (const auto& [k, e] : *o) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  }
}

Value from_content(Content&& c) {
  switch (c.kind) {
    case Content::Kind::Null: return {};
    case Content::Kind::Bool: return Value(c.b);
    // Signed and unsigned stay separate alternatives and equality compares them too: Value(1)
    // differs from Value(std::uint64_t{1}), though both print 1.
    case Content::Kind::U64: return Value(c.u);
    case Content::Kind::I64: return Value(c.i);
    case Content::Kind::F64: return Value(c.f);
    case Content::Kind::String: return Value(std::move(c.s));
    case Content::Kind::Seq: {
      Value::Array a;
      a.reserve(c.items.size());
      for (auto& e : c.items) a.push_back(from_content(std::move(e)));
      return Value(std::move(a));
    }
    case Content::Kind::Map: {
      Value::Object o;
      for (std::size_t k = 0; k + 1 < c.items.size(); k += 2) {
        // Keys and values alternate in items. Assigning makes the last duplicate win, where a
        // plain insert would keep the first.
        o.insert_or_assign(std::move(c.items[k].s), from_content(std::move(c.items[k + 1])));
      }
      return Value(std::move(o));
    }
  }
  return {};
}

}  // namespace

const Value* Value::get(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  // The map's transparent comparator allows this lookup without building a std::string.
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string Value::to_json() const {
  std::string out;
  Writer w(out);
  write(w, *this);
  return out;
}

Result<Value> Value::from_json(std::string_view text) {
  Reader r(text);
  Content c;
  // finish runs after a complete value and refuses further text, so "[1] 2" fails.
  if (!r.content(c) || !r.finish()) return to_error(r.error());
  return from_content(std::move(c));
}

}  // namespace tolvexan::proto::json
