#include "rtc_impl/interceptors/twcc_receiver.hpp"

#include <vector>

#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc::interceptors {

namespace {
using Feedback = rtcp::TransportWideFeedback;
// A feedback packet is closed at about this size, to stay within the MTU.
constexpr std::size_t kMaxFeedbackBytes = 1000;
// Numbers not yet reported that we keep track of; arrivals further behind
// are reported as lost.
constexpr std::int64_t kMaxPending = 8192;
}  // namespace

TwccReceiver::TwccReceiver(TwccReceiverOptions options) : options_(options) {
  if (options_.sender_ssrc == 0) options_.sender_ssrc = random_ssrc();
}

void TwccReceiver::bind_remote_stream(const StreamInfo& info) {
  bind_transport_wide(streams_, info);
}

void TwccReceiver::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void TwccReceiver::close() {
  streams_.clear();
  arrivals_.clear();
  next_tick_.reset();
}

void TwccReceiver::handle_read(ChainMessage message) {
  if (message.kind == MessageKind::rtp && !streams_.empty()) {
    auto view = RtpView::parse(message.bytes);
    if (view) {
      auto it = streams_.find(view->ssrc());
      auto ext = it == streams_.end() ? std::nullopt : view->extension(it->second);
      if (ext && ext->size() == 2) {
        auto seq16 = static_cast<std::uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
        std::int64_t seq = unwrapper_.unwrap(seq16);
        if (!next_unreported_) next_unreported_ = seq;
        if (!epoch_) epoch_ = message.instant;
        if (seq >= *next_unreported_) {
          arrivals_.try_emplace(seq, message.instant);
          media_ssrc_ = view->ssrc();
          // Bounded: the oldest pending numbers are reported as lost.
          while (!arrivals_.empty() && arrivals_.begin()->first < *unwrapper_.newest() - kMaxPending) {
            arrivals_.erase(arrivals_.begin());
          }
          if (!next_tick_ || *next_tick_ < message.instant) next_tick_ = message.instant + options_.interval;
        }
      }
    }
  }
  read_next(std::move(message));
}

std::optional<MediaInstant> TwccReceiver::poll_timeout() const {
  if (arrivals_.empty()) return std::nullopt;
  return next_tick_;
}

void TwccReceiver::handle_timeout(MediaInstant now) {
  if (!next_tick_ || now < *next_tick_) return;
  next_tick_ = now + options_.interval;
  if (!arrivals_.empty()) send_feedback(now);
}

void TwccReceiver::send_feedback(MediaInstant now) {
  std::int64_t first = std::max(*next_unreported_, arrivals_.begin()->first - kMaxPending);
  const std::int64_t last = arrivals_.rbegin()->first;

  std::vector<Feedback> out;
  std::int64_t previous_us = 0;  // the running arrival time, in whole ticks
  std::size_t delta_bytes = 0;
  auto open = [&](std::int64_t base, MediaInstant reference_arrival) {
    Feedback fb;
    fb.sender_ssrc = options_.sender_ssrc;
    fb.media_ssrc = media_ssrc_;
    fb.base_sequence = static_cast<std::uint16_t>(base);
    std::int64_t us = micros(reference_arrival - *epoch_);
    std::int64_t reference = us / Feedback::kReferenceMicros;
    fb.reference_time = static_cast<std::int32_t>(reference & 0x7FFFFF);
    fb.feedback_count = feedback_count_++;
    previous_us = reference * Feedback::kReferenceMicros;
    delta_bytes = 0;
    out.push_back(std::move(fb));
  };
  auto full = [&](const Feedback& fb) {
    return 20 + 2 * ((fb.packets.size() + 6) / 7) + delta_bytes + 2 >= kMaxFeedbackBytes;
  };

  // The first packet starts at the first number to report, its reference
  // time taken from the first arrival.
  open(first, arrivals_.begin()->second);
  auto next_arrival = arrivals_.begin();
  for (std::int64_t seq = first; seq <= last; ++seq) {
    Feedback* fb = &out.back();
    bool received = next_arrival != arrivals_.end() && next_arrival->first == seq;
    if (full(*fb)) {
      // Lost numbers at the start of the next packet go into it as a run;
      // its reference time comes from its first arrival.
      open(seq, next_arrival->second);
      fb = &out.back();
    }
    if (!received) {
      fb->add_lost();
      continue;
    }
    std::int64_t us = micros(next_arrival->second - *epoch_);
    if (!fb->add_received(us - previous_us)) {
      // The delta does not fit: this number opens a packet of its own.
      open(seq, next_arrival->second);
      fb = &out.back();
      fb->add_received(us - previous_us);
    }
    const auto& added = fb->packets.back();
    previous_us += std::int64_t{added.delta_ticks} * Feedback::kTickMicros;
    delta_bytes += added.status == Feedback::Status::small_delta ? 1 : 2;
    ++next_arrival;
  }
  arrivals_.clear();
  next_unreported_ = last + 1;

  for (const auto& fb : out) {
    rtcp::Packet p = fb;
    if (auto m = rtcp_message(std::span<const rtcp::Packet>(&p, 1), now)) write_next(std::move(*m));
  }
}

}  // namespace tolvexan::rtc::interceptors
