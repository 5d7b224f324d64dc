// The property every record reader is fuzzed for: no crash, no hang, and a
// value that decodes writes out to text that decodes to the same value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

namespace tolvexan::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

template <class T>
void check_round_trip(std::string_view text) {
  auto first = T::from_json(text);
  if (!first.ok()) return;
  std::string written = first->to_json();
  auto second = T::from_json(written);
  if (!second.ok() || !(*second == *first)) {
    std::fprintf(stderr, "round trip broke: %.*s -> %s\n", static_cast<int>(text.size()), text.data(),
                 written.c_str());
    std::abort();
  }
}

template <class T>
void check_pretty_round_trip(std::string_view text) {
  check_round_trip<T>(text);
  auto first = T::from_json(text);
  if (!first.ok()) return;
  auto second = T::from_json(first->to_json_pretty());
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace tolvexan::fuzz
