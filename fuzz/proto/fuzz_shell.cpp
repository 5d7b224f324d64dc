/*
 * Aborts when a Shell that the reader accepts changes on being written and reread.
 */
#include "fuzz/proto/roundtrip.hpp"
#include "proto/shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvexan::fuzz::check_round_trip<tolvexan::proto::Shell>(tolvexan::fuzz::as_text(data, size));
  return 0;
}
