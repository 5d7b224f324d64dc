// The RTP parser on arbitrary bytes; a packet it accepts must build back
// into one that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tolvexan/rtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvexan::rtc;
  auto view = RtpView::parse(std::span<const std::uint8_t>(data, size));
  if (!view) return 0;
  RtpHeader h{view->marker(), view->payload_type(), view->sequence(), view->timestamp(), view->ssrc(),
              view->csrcs(), {}};
  // The low four bits of the two-byte profile are left to the application, so the mask drops them:
  // 0x1003 counts as 0x1000.
  bool known_form = view->extension_profile() == kOneByteExtensionProfile ||
                    (view->extension_profile() & 0xFFF0) == kTwoByteExtensionProfile;
  // Extension data is copied into the header, as build_rtp takes its extensions from there.
  for (const auto& e : view->extensions()) h.extensions.push_back({e.id, {e.data.begin(), e.data.end()}});
  auto payload = view->payload();
  // The padding size is handed on so that the rebuilt packet is padded like the input.
  auto built = build_rtp(h, payload, view->padding_size());
  if (!built) return 0;  // e.g. a huge extension list
  auto again = RtpView::parse(*built);
  if (!again) std::abort();
  if (again->sequence() != h.sequence || again->timestamp() != h.timestamp || again->ssrc() != h.ssrc ||
      again->marker() != h.marker || again->payload_type() != h.payload_type || again->csrcs() != h.csrcs)
    std::abort();
  auto p2 = again->payload();
  // Given both ends of both ranges, std::equal also fails on a difference in length, so a cut or
  // grown payload aborts too.
  if (!std::equal(p2.begin(), p2.end(), payload.begin(), payload.end())) std::abort();
  // Extensions are compared, in order, by id and data only for the two standard element forms;
  // with another profile the other fields still have to match.
  if (known_form) {
    auto exts = again->extensions();
    if (exts.size() != h.extensions.size()) std::abort();
    for (std::size_t i = 0; i < exts.size(); ++i) {
      const auto& want = h.extensions[i].data;
      if (exts[i].id != h.extensions[i].id ||
          !std::equal(exts[i].data.begin(), exts[i].data.end(), want.begin(), want.end()))
        std::abort();
    }
  }
  return 0;
}
