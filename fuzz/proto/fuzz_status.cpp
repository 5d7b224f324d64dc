// Status and command lines, through the line framing of the pipe.
#include "fuzz/proto/roundtrip.hpp"
#include "proto/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvexan::proto;
  auto text = tolvexan::fuzz::as_text(data, size);
  LineReader lines(4096);
  lines.feed(text);
  while (true) {
    auto line = lines.next_line();
    // A reader error ends the loop just as running out of lines does; going on after one could
    // keep the loop from ending.
    if (!line.ok() || !line->has_value()) break;
    tolvexan::fuzz::check_round_trip<Status>(**line);
    tolvexan::fuzz::check_round_trip<Command>(**line);
  }
  // One more line may come out here, and it gets the same two checks.
  auto last = lines.finish();
  if (last.ok() && last->has_value()) {
    tolvexan::fuzz::check_round_trip<Status>(**last);
    tolvexan::fuzz::check_round_trip<Command>(**last);
  }
  // Unframed, the readers also see text with newlines inside it.
  tolvexan::fuzz::check_round_trip<Status>(text);
  tolvexan::fuzz::check_round_trip<Command>(text);
  return 0;
}
