// Generic documents (the headless vocabulary's lines).
#include <cstdlib>

#include "fuzz/proto/roundtrip.hpp"
#include "proto/value.hpp"

// Two inputs that differ only in layout can give the same value, so the check compares written
// forms and never the input text itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tolvexan::proto::json::Value;
  auto first = Value::from_json(tolvexan::fuzz::as_text(data, size));
  if (!first.ok()) return 0;
  auto second = Value::from_json(first->to_json());
  if (!second.ok() || second->to_json() != first->to_json()) std::abort();
  return 0;
}
