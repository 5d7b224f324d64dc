// Every reader of a REST reply body, on the same input.
#include <cstdlib>

#include "fuzz/proto/roundtrip.hpp"
#include "proto/rest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvexan::proto;
  auto text = tolvexan::fuzz::as_text(data, size);
  // A reader that refuses the text just returns, so the later ones still get their turn on the
  // same input.
  tolvexan::fuzz::check_round_trip<NewSupportCode>(text);
  tolvexan::fuzz::check_round_trip<JoinResponse>(text);
  tolvexan::fuzz::check_round_trip<LinkStarted>(text);
  tolvexan::fuzz::check_round_trip<LinkStatus>(text);
  tolvexan::fuzz::check_round_trip<RenameDevice>(text);
  tolvexan::fuzz::check_round_trip<UpdateManifest>(text);
  tolvexan::fuzz::check_round_trip<ApiError>(text);
  auto list = Device::list_from_json(text);
  if (list.ok()) {
    std::string written = "[";
    // The array is put together by hand from each device's own text: k is 0 for the first, so two
    // devices give [a,b], and an empty list gives [], which must read back as an empty list.
    for (std::size_t k = 0; k < list->size(); ++k) written += (k ? "," : "") + (*list)[k].to_json();
    written += "]";
    auto again = Device::list_from_json(written);
    if (!again.ok() || *again != *list) std::abort();
  }
  (void)rest_error_text(500, text);
  return 0;
}
