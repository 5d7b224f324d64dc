// The message of the data channel "shell": a terminal's size and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/json.hpp"

namespace tolvexan::proto {

#define TVX_EQ(T) friend bool operator==(const T&, const T&) = default

namespace shell {
struct Open { std::uint16_t cols = 0; std::uint16_t rows = 0; TVX_EQ(Open); };
struct Resize { std::uint16_t cols = 0; std::uint16_t rows = 0; TVX_EQ(Resize); };
struct Exit {
  std::optional<std::int32_t> code;
  std::optional<std::string> message;
  TVX_EQ(Exit);
};
}  // namespace shell

// The message of the data channel "shell" (text messages; binary messages
// carry raw terminal bytes).
struct Shell {
  using Open = shell::Open;
  using Resize = shell::Resize;
  using Exit = shell::Exit;

  using Value = std::variant<Open, Resize, Exit>;
  Value value;

  Shell() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, Shell>)
  Shell(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  template <class V>
  const V* get() const { return std::get_if<V>(&value); }

  TVX_JSON_TAGGED(Shell);
};

#undef TVX_EQ

}  // namespace tolvexan::proto
