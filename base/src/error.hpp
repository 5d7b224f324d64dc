// Error values with a chain of contexts, and Result<T>.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvexan::base {

// An error: its message, then its causes from the outermost to the innermost.
// Adding context wraps the error: the new text becomes the message and the old
// message becomes the first cause. A kind tag lets callers recognise an error
// by what it is (for example "signed_out") however much context was added.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {});

  // The system's text for an errno value, optionally after a short phrase.
  static Error from_errno(int err);
  static Error from_errno(int err, std::string_view context);
  static Error from_error_code(const std::error_code& ec);

  const std::string& message() const { return frames_.front(); }
  // Causes from the outermost to the innermost (empty for a plain error).
  std::vector<std::string> causes() const;
  const std::vector<std::string>& chain() const { return frames_; }
  const std::string& kind() const { return kind_; }
  bool is(std::string_view kind) const { return kind_ == kind; }
  // A number that goes with the kind (the HTTP status of a refused REST
  // call, say); 0 when there is none. Kept through added context.
  std::uint32_t code() const { return code_; }
  Error with_code(std::uint32_t code) && {
    code_ = code;
    return std::move(*this);
  }

  // Wraps this error: `outer` becomes the message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // "M: C1: C2"
  std::string to_string() const;
  // The report written when a run ends on this error:
  // "Error: M\n\nCaused by:\n    C\n" and the numbered form for several causes.
  std::string report() const;

 private:
  std::vector<std::string> frames_{std::string{}};
  std::string kind_;
  std::uint32_t code_ = 0;
};

struct Unit {};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unit) {}  // NOLINT
  Result(Error e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(outer));
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace tolvexan::base

namespace tolvexan {
using base::Error;
using base::Result;
}  // namespace tolvexan

#define TVX_CONCAT_INNER(a, b) a##b
#define TVX_CONCAT(a, b) TVX_CONCAT_INNER(a, b)

// TVX_TRY(auto x, expr): evaluates expr (a Result); on error returns it from
// the enclosing function, else binds the value.
#define TVX_TRY(decl, expr) TVX_TRY_IMPL(TVX_CONCAT(tvx_r_, __LINE__), decl, expr, return)
// The same inside a coroutine.
#define TVX_CO_TRY(decl, expr) TVX_TRY_IMPL(TVX_CONCAT(tvx_r_, __LINE__), decl, expr, co_return)
#define TVX_TRY_IMPL(tmp, decl, expr, ret)        \
  auto tmp = (expr);                              \
  if (!tmp.ok()) ret std::move(tmp).error();      \
  decl = std::move(tmp).value()

// TVX_CHECK(expr): for Result<void>; returns the error from the enclosing function.
#define TVX_CHECK(expr) TVX_CHECK_IMPL(TVX_CONCAT(tvx_r_, __LINE__), expr, return)
#define TVX_CO_CHECK(expr) TVX_CHECK_IMPL(TVX_CONCAT(tvx_r_, __LINE__), expr, co_return)
#define TVX_CHECK_IMPL(tmp, expr, ret)            \
  do {                                            \
    auto tmp = (expr);                            \
    if (!tmp.ok()) ret std::move(tmp).error();    \
  } while (0)
