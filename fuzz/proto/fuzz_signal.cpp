/*
 * Aborts when an accepted Signal does not survive to_json and from_json unchanged.
 */
#include "fuzz/proto/roundtrip.hpp"
#include "proto/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvexan::fuzz::check_round_trip<tolvexan::proto::Signal>(tolvexan::fuzz::as_text(data, size));
  return 0;
}
