// A generic JSON value, for lines built as documents rather than records
// (the viewer's test-mode events). Object keys are kept sorted by their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::proto::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}                       // NOLINT
  Value(bool v) : v_(v) {}                       // NOLINT
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(std::int64_t v) : v_(v) {}               // NOLINT
  Value(std::uint32_t v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  Value(std::uint64_t v) : v_(v) {}              // NOLINT
  Value(double v) : v_(v) {}                     // NOLINT
  Value(const char* v) : v_(std::string(v)) {}   // NOLINT
  Value(std::string v) : v_(std::move(v)) {}     // NOLINT
  Value(Array v) : v_(std::move(v)) {}           // NOLINT
  Value(Object v) : v_(std::move(v)) {}          // NOLINT

  bool is_null() const { return v_.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // Member of an object, or nullptr.
  const Value* get(std::string_view key) const;

  std::string to_json() const;
  // Any JSON text; of a key given twice the last value stays.
  static Result<Value> from_json(std::string_view text);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace tolvexan::proto::json
