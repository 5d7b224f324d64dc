// remote.json, account.json and the set-up hand-off file.
#include "fuzz/proto/roundtrip.hpp"
#include "proto/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = tolvexan::fuzz::as_text(data, size);
  // This helper checks the compact form first and then the output of to_json_pretty, so both must
  // decode to an equal value.
  tolvexan::fuzz::check_pretty_round_trip<tolvexan::proto::remote::Saved>(text);
  tolvexan::fuzz::check_pretty_round_trip<tolvexan::proto::account::Saved>(text);
  return 0;
}
