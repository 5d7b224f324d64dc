/*
 * Stores outgoing RTP packets in a ring per stream and answers incoming Generic NACKs from it.
 * `handle_write` files each first transmission under its unwrapped sequence number; `handle_read`
 * turns the 16-bit numbers of a NACK into the same unwrapped form, and `resend` writes the matches
 * onward. Both paths then pass the original message along.
 */
#include "rtc_impl/interceptors/nack_responder.hpp"

#include <algorithm>
#include <bit>

#include "base/log.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

NackResponder::NackResponder(NackResponderOptions options) : options_(options) {
  // Rounded up to a power of two, at least 1, because slots are picked with a bit mask: 1000
  // becomes 1024.
  options_.history = std::bit_ceil(std::max<std::size_t>(options_.history, 1));
}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  auto [it, inserted] = streams_.try_emplace(info.ssrc);
  // Sized only on first insertion, so binding again keeps the stored packets.
  if (inserted) it->second.slots.resize(options_.history);
}

void NackResponder::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void NackResponder::close() { streams_.clear(); }

void NackResponder::handle_write(ChainMessage message) {
  if (message.kind == MessageKind::rtp && !message.retransmission && !streams_.empty()) {
    auto view = RtpView::parse(message.bytes);
    if (view) {
      auto it = streams_.find(view->ssrc());
      if (it != streams_.end()) {
        History& h = it->second;
        std::int64_t seq = h.unwrapper.unwrap(view->sequence());
        // With 1024 slots, number 1030 lands in slot 6 and replaces number 6.
        Slot& slot = h.slots[static_cast<std::size_t>(seq) & (h.slots.size() - 1)];
        // A packet written out of order must not displace a newer one that shares its slot.
        if (seq >= slot.sequence) {
          slot.sequence = seq;
          slot.bytes = message.bytes;
        }
      }
    }
  }
  write_next(std::move(message));
}

void NackResponder::handle_read(ChainMessage message) {
  if (message.kind == MessageKind::rtcp && !streams_.empty()) {
    // Each packet at most once per datagram, however often its NACKs name it.
    std::map<std::uint32_t, std::vector<std::int64_t>> wanted;
    for (const auto& packet : message.rtcp) {
      const auto* nack = std::get_if<rtcp::GenericNack>(&packet);
      if (!nack) continue;
      auto it = streams_.find(nack->media_ssrc);
      if (it == streams_.end() || !it->second.unwrapper.newest()) continue;
      const History& h = it->second;
      std::int64_t newest = *h.unwrapper.newest();
      auto& list = wanted[nack->media_ssrc];
      for (auto s : nack->lost_sequences()) {
        // `peek` resolves the number through a const history, so a NACK does not disturb the
        // numbering used for outgoing packets.
        std::int64_t seq = h.unwrapper.peek(s);
        // With newest 5000 and 1024 slots, 3977 to 5000 qualify; older numbers have left the ring.
        if (seq <= newest && newest - seq < static_cast<std::int64_t>(h.slots.size())) list.push_back(seq);
      }
    }
    for (auto& [ssrc, list] : wanted) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      resend(ssrc, list, message.instant);
    }
  }
  read_next(std::move(message));
}

void NackResponder::resend(std::uint32_t ssrc, const std::vector<std::int64_t>& sequences, MediaInstant instant) {
  for (auto seq : sequences) {
    // Looked up again each time: a write below may reach the chain's owner,
    // which may unbind the stream.
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return;
    const Slot& slot = it->second.slots[static_cast<std::size_t>(seq) & (it->second.slots.size() - 1)];
    // The slot may be empty or hold another number, for instance if this one was never written
    // here.
    if (slot.sequence != seq) continue;
    ChainMessage m;
    m.kind = MessageKind::rtp;
    // Copied, not moved, so that a later NACK can be answered too.
    m.bytes = slot.bytes;
    m.instant = instant;
    m.retransmission = true;
    write_next(std::move(m));
  }
}

}  // namespace tolvexan::rtc::interceptors
