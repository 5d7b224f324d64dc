/*
 * Turns one remote video track into units for the decoder thread. Two helper tasks, one reading
 * packets and one ticking, feed a single bounded inbox; the loop in run_rtp_receiver passes
 * packets and ticks to the assembler, and VideoBacklog decides which finished units go on to the
 * decoder. Lost or refused data leads to a picture loss request to the sender. When the loop ends,
 * the frame channel closes and the detached decoder thread drains it and stops.
 */
#include "viewer/receive.hpp"

#include <pthread.h>

#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "rtc_impl/awaitable.hpp"
#include "viewer/assemble.hpp"
#include "viewer/decode.hpp"
#include "viewer/session_timing.hpp"

namespace tolvexan::viewer {

namespace {

constexpr const char* kReceiveLog = "tolvexan_viewer::session";

using Clock = std::chrono::steady_clock;

struct ReceiveTick {};
using ReceiveInput = std::variant<Result<rtc::RemoteTrackEvent>, ReceiveTick>;

// Packets taken from the track and not yet assembled, at most: past it the
// track's own queue holds them (and drops the oldest when that is full).
constexpr std::size_t kPacketsAhead = 64;

base::Task<void> read_track(std::shared_ptr<rtc::RemoteTrack> track, base::BoundedSender<ReceiveInput> out) {
  while (true) {
    auto event = co_await rtc::async_next_event(*track);
    // The final event, an error or the end of the track, is still forwarded so that the receive
    // loop learns of it.
    const bool last = !event.ok() || event->kind == rtc::RemoteTrackEvent::Kind::ended;
    if (!co_await out.send(ReceiveInput(std::move(event)))) co_return;
    if (last) co_return;
  }
}

base::Task<void> tick_every(Clock::duration period, base::BoundedSender<ReceiveInput> out) {
  auto next = Clock::now();
  while (true) {
    co_await base::sleep_until(next);
    // Counts from the previous due time, not from now, so delays do not add up; after a stall the
    // overdue ticks follow at once.
    next += period;
    if (!co_await out.send(ReceiveInput(ReceiveTick{}))) co_return;
  }
}

}  // namespace

// Once a unit is refused, all units up to the next keyframe are too, since they build on missing
// data. With a limit of 100 and 90 queued, a 20-byte unit is refused; a 5-byte non-keyframe after
// it is refused although it would fit; a 30-byte keyframe passes once 70 or less is queued.
bool VideoBacklog::admit(AssembledUnit& unit) {
  if (skipping_ && !unit.keyframe) return false;
  const std::size_t size = unit.data.size();
  if (count_->load() + size > limit_) {
    skipping_ = true;
    return false;
  }
  skipping_ = false;
  count_->fetch_add(size);
  // A shared_ptr made from nullptr with a deleter still runs that deleter when its last copy goes.
  // The bytes are therefore given back when the unit's hold is released, on whichever thread that
  // happens.
  unit.hold = std::shared_ptr<const void>(nullptr, [count = count_, size](const void*) { count->fetch_sub(size); });
  return true;
}

std::array<std::uint8_t, 12> marshal_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  // The last header byte is the RTCP length in 32-bit words minus one: 12 bytes are 3 words,
  // giving 2. Both SSRCs follow with the highest byte first.
  std::array<std::uint8_t, 12> out{0x81, 206, 0, 2};
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(sender_ssrc >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(media_ssrc >> (24 - 8 * i));
  }
  return out;
}

base::Task<void> run_rtp_receiver(std::shared_ptr<rtc::RemoteTrack> track, PeerMessageSender session,
                                  std::shared_ptr<DecodedFrameSlot> slot) {
  // The channel itself has no bound; backlog.admit is what limits the bytes waiting in it.
  auto [frames_out, frames_in] = base::unbounded_channel<AssembledUnit>();
  try {
    DecoderNotices notices{
        [session](std::string_view name) { session.send(peer_message::DecoderReady{name}); },
        [session] { session.send(peer_message::KeyframeWanted{}); }};
    std::thread decoder([frames = std::move(frames_in), notices = std::move(notices), slot]() mutable {
      pthread_setname_np(pthread_self(), "decoder");
      run_decoder_thread(std::move(frames), std::move(notices), std::move(slot));
    });
    // Nobody joins the thread, so it owns all it uses through its captures.
    decoder.detach();
  } catch (const std::system_error& e) {
    TVX_ERROR(kReceiveLog, "decoder thread: {}", e.what());
    co_return;
  }
  slot.reset();

  auto ex = co_await base::asio::this_coro::executor;
  // Each helper task gets its own sender and the local one is then given up, so recv() comes back
  // empty once both tasks are gone.
  auto [inbox_tx, inbox] = base::bounded_channel<ReceiveInput>(kPacketsAhead);
  auto reader = base::spawn(ex, read_track(track, inbox_tx));
  auto ticker = base::spawn(ex, tick_every(kReceiveTick, inbox_tx));
  { auto dropped = std::move(inbox_tx); }

  FrameAssembler assembler;
  VideoBacklog backlog;
  OncePerSecond pli_limit;
  std::uint64_t bytes = 0;
  std::uint32_t media_ssrc = 0;
  auto last_report = Clock::now();
  bool running = true;

  while (running) {
    auto input = co_await inbox.recv();
    if (!input) break;
    const auto now = Clock::now();
    std::vector<AssembledFrame> items;
    if (std::holds_alternative<ReceiveTick>(*input)) {
      // A tick lets the assembler act on elapsed time even when no packet arrives.
      items = assembler.pop_frames(now);
    } else {
      auto& event = std::get<0>(*input);
      if (!event.ok() || event->kind == rtc::RemoteTrackEvent::Kind::ended) break;
      auto packet = parse_rtp_packet(event->packet);
      if (!packet.ok()) continue;
      // Adds the 12-byte fixed RTP header: a 1000-byte payload counts as 1012.
      bytes += packet->payload.size() + 12;
      media_ssrc = packet->ssrc;
      items = assembler.push(std::move(packet).value(), now);
    }
    for (auto& item : items) {
      if (auto* unit = std::get_if<AssembledUnit>(&item)) {
        if (backlog.admit(*unit)) {
          if (frames_out.send(std::move(*unit))) {
            running = false;  // the decoder thread has ended
            break;
          }
          continue;
        }
        TVX_DEBUG(kReceiveLog, "the decoder is behind: units dropped until a keyframe queued={}", backlog.queued());
      }
      // Reached both for items that are not units and for units the backlog refused; either way
      // the decoder needs a new keyframe.
      if (pli_limit.allow(now)) {
        TVX_DEBUG(kReceiveLog, "packets lost: PLI lost={}", assembler.lost());
        const auto pli = marshal_pli(0, media_ssrc);
        std::vector<std::uint8_t> datagram(pli.begin(), pli.end());
        auto written = co_await rtc::async_write_rtcp(*track, std::move(datagram));
        if (!written.ok()) TVX_DEBUG(kReceiveLog, "PLI: {}", written.error().to_string());
      }
    }
    if (!running) break;
    if (now - last_report >= kLinkStatsEvery) {
      last_report = now;
      // `bytes` covers the time since the last report and restarts at zero, while the loss figure
      // is the assembler's own.
      session.send(peer_message::LinkStats{bytes, assembler.lost()});
      bytes = 0;
    }
  }
  // Either task may still be suspended, waiting for an event or for its next tick, so both are
  // ended explicitly.
  reader.abort();
  ticker.abort();
}

}  // namespace tolvexan::viewer
