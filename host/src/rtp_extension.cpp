/*
 * Sets one RTP header extension, by overwriting its bytes where the length allows it and by
 * rebuilding the whole packet otherwise. The parsed view points into the packet's own buffer, so
 * the packet is replaced only after the last read through the view.
 */
#include "host/rtp_extension.hpp"

#include <algorithm>

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::host {

Result<void> set_rtp_extension(std::vector<std::uint8_t>& packet, std::uint8_t id,
                               std::span<const std::uint8_t> data) {
  auto view = rtc::RtpView::parse(packet);
  if (!view) return std::move(view).error();
  // The low four bits of a two-byte profile are free for the application, so they are masked off
  // before the comparison.
  if (view->has_extension() && view->extension_profile() != rtc::kOneByteExtensionProfile &&
      (view->extension_profile() & 0xFFF0) != rtc::kTwoByteExtensionProfile) {
    return Error("RTP header extension block of an unknown profile", "rtp");
  }
  if (auto existing = view->extension(id); existing && existing->size() == data.size()) {
    auto at = static_cast<std::size_t>(existing->data() - packet.data());
    std::copy(data.begin(), data.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

  rtc::RtpHeader header;
  header.marker = view->marker();
  header.payload_type = view->payload_type();
  header.sequence = view->sequence();
  header.timestamp = view->timestamp();
  header.ssrc = view->ssrc();
  header.csrcs = view->csrcs();
  bool replaced = false;
  // If the id occurs more than once, the first takes the new value in its place and the others are
  // left out.
  for (const auto& e : view->extensions()) {
    if (e.id == id) {
      if (!replaced) header.extensions.push_back({id, {data.begin(), data.end()}});
      replaced = true;
    } else {
      header.extensions.push_back({e.id, {e.data.begin(), e.data.end()}});
    }
  }
  if (!replaced) header.extensions.push_back({id, {data.begin(), data.end()}});
  auto rebuilt = rtc::build_rtp(header, view->payload(), view->padding_size());
  if (!rebuilt) return std::move(rebuilt).error();
  // Assigned only after a successful build, which keeps the packet unchanged on an error.
  packet = std::move(*rebuilt);
  return {};
}

}  // namespace tolvexan::host
