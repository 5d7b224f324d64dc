/*
 * Finds gaps per stream in `handle_read` and asks for the missing packets in `handle_timeout`, so
 * reading never sends a NACK by itself. An arriving RTP packet is matched by SSRC, and `received`
 * enters skipped numbers in that stream's `missing` map or takes a late one out. One timer,
 * `next_tick_`, serves all streams: `received` arms it, `poll_timeout` reports it, and
 * `handle_timeout` retires or requests entries and moves it on.
 */
#include "rtc_impl/interceptors/nack_generator.hpp"

#include <vector>

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

namespace {
// Sequence numbers per NACK packet: keeps one datagram well under the MTU.
constexpr std::size_t kMaxPerNack = 200;
}  // namespace

NackGenerator::NackGenerator(NackGeneratorOptions options) : options_(options) {
  if (options_.sender_ssrc == 0) options_.sender_ssrc = random_ssrc();
}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  // Binding an SSRC again keeps its gaps and unwrapping state, because `try_emplace` leaves an
  // existing entry alone.
  if (info.has_feedback("nack")) streams_.try_emplace(info.ssrc);
}

void NackGenerator::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void NackGenerator::close() {
  streams_.clear();
  next_tick_.reset();
}

void NackGenerator::handle_read(ChainMessage message) {
  if (message.kind == MessageKind::rtp && !streams_.empty()) {
    auto view = RtpView::parse(message.bytes);
    if (view) {
      auto it = streams_.find(view->ssrc());
      if (it != streams_.end()) received(it->second, view->sequence(), message.instant);
    }
  }
  read_next(std::move(message));
}

// The first packet only sets the starting point, so nothing before it is requested. Afterwards,
// with `highest` 10, an arrival of 13 enters 11 and 12 as missing, both noticed at that instant.
void NackGenerator::received(Stream& stream, std::uint16_t sequence, MediaInstant instant) {
  std::int64_t seq = stream.unwrapper.unwrap(sequence);
  if (!stream.highest) {
    stream.highest = seq;
    return;
  }
  std::int64_t highest = *stream.highest;
  if (seq <= highest) {
    // Late or resent: no longer missing.
    stream.missing.erase(seq);
    return;
  }
  if (seq - highest > options_.window) {
    // A jump this large is a restart of the stream rather than loss.
    stream.missing.clear();
  } else {
    for (std::int64_t s = highest + 1; s < seq; ++s) stream.missing.try_emplace(s, Missing{instant, {}, 0});
  }
  stream.highest = seq;
  // Forget what has fallen out of the window.
  while (!stream.missing.empty() && stream.missing.begin()->first <= seq - options_.window)
    stream.missing.erase(stream.missing.begin());
  // A tick still ahead is kept, so continuing loss cannot keep postponing the requests.
  if (!stream.missing.empty() && (!next_tick_ || *next_tick_ < instant)) next_tick_ = instant + options_.interval;
}

bool NackGenerator::anything_missing() const {
  for (const auto& [ssrc, s] : streams_)
    if (!s.missing.empty()) return true;
  return false;
}

// An armed tick is hidden while no stream has a gap, which spares the caller needless wake-ups.
std::optional<MediaInstant> NackGenerator::poll_timeout() const {
  if (!next_tick_ || !anything_missing()) return std::nullopt;
  return next_tick_;
}

void NackGenerator::handle_timeout(MediaInstant now) {
  if (!next_tick_ || now < *next_tick_) return;
  next_tick_ = now + options_.interval;
  for (auto& [ssrc, stream] : streams_) {
    std::vector<std::uint16_t> ask;
    for (auto it = stream.missing.begin(); it != stream.missing.end();) {
      Missing& m = it->second;
      // Checked before `due`, so an exhausted entry is dropped rather than asked for again. With
      // the defaults and punctual ticks, a gap noticed 50 ms before a tick is requested at 50,
      // 150, 250, 350 and 450 ms, then erased at 500 ms.
      if (m.requests >= options_.max_requests || now - m.noticed > options_.give_up_after) {
        it = stream.missing.erase(it);
        continue;
      }
      bool due = now - m.noticed >= options_.reorder_wait &&
                 (!m.last_request || now - *m.last_request >= options_.retry_after);
      if (due) {
        ask.push_back(static_cast<std::uint16_t>(it->first));
        m.last_request = now;
        ++m.requests;
      }
      ++it;
    }
    // For 450 numbers this sends NACKs of 200, 200 and 50; an empty list sends none.
    for (std::size_t at = 0; at < ask.size(); at += kMaxPerNack) {
      std::size_t n = std::min(kMaxPerNack, ask.size() - at);
      rtcp::Packet nack = rtcp::GenericNack::from_sequences(options_.sender_ssrc, ssrc,
                                                           std::span<const std::uint16_t>(ask).subspan(at, n));
      if (auto m = rtcp_message(std::span<const rtcp::Packet>(&nack, 1), now)) write_next(std::move(*m));
    }
  }
}

}  // namespace tolvexan::rtc::interceptors
