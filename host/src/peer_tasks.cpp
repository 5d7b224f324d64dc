/*
 * Runs the coroutines that serve one viewer's peer. One turns RTCP keyframe requests into a shared
 * flag at a limited rate, one waits for the negotiated codec and then writes encoded units to the
 * track, and one hands incoming data channels to the control loop or a terminal. Each ends by
 * itself when its source fails or closes; the dispatcher also owns the tasks it spawns.
 */
#include "host/peer_tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/log.hpp"
#include "rtc_impl/awaitable.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kPeerTasksLog = "tolvexan_host::peer";
namespace asio = boost::asio;

// The tasks a dispatcher started: aborted when the dispatcher goes.
struct TaskSet {
  std::vector<base::JoinHandle<void>> tasks;
  // Keeps the list from growing with each shell opened over a long connection.
  void reap() {
    std::erase_if(tasks, [](const base::JoinHandle<void>& t) { return t.is_finished(); });
  }
  // Matters when the dispatcher's frame is destroyed while suspended; after a normal end the list
  // is already empty.
  ~TaskSet() {
    for (auto& task : tasks) task.abort();
  }
};

}  // namespace

std::optional<std::string_view> KeyframeRequestFilter::accept(const std::vector<rtc::rtcp::Packet>& batch,
                                                              Clock::time_point now) {
  std::optional<std::string_view> kind;
  for (const auto& packet : batch) {
    if (std::holds_alternative<rtc::rtcp::PictureLossIndication>(packet)) {
      kind = "PLI";
      break;
    }
    if (std::holds_alternative<rtc::rtcp::FullIntraRequest>(packet)) {
      kind = "FIR";
      break;
    }
  }
  if (!kind) return std::nullopt;
  // A clock that went back cannot tell how long it has been: ignored too.
  if (last_ && (now < *last_ || now - *last_ < kMinGap)) return std::nullopt;
  // Only an accepted request moves the mark. After one at 10.0 s, requests at 10.4 s and 10.9 s
  // are dropped and one at 11.0 s passes, so a steady stream cannot hold itself off.
  last_ = now;
  return kind;
}

base::Task<void> forward_keyframe_requests(std::shared_ptr<rtc::LocalVideoTrack> track,
                                           std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                           std::function<KeyframeRequestFilter::Clock::time_point()> now) {
  if (!now) now = [] { return KeyframeRequestFilter::Clock::now(); };
  KeyframeRequestFilter filter;
  while (true) {
    auto batch = co_await rtc::async_read_rtcp(*track);
    if (!batch) co_return;
    if (auto kind = filter.accept(*batch, now())) {
      keyframe_wanted->store(true);
      TVX_DEBUG(kPeerTasksLog, "keyframe: the viewer asked ({})", *kind);
    }
  }
}

// The closures share ownership of the sender and the track, which therefore live as long as a copy
// of the output does.
VideoOutput VideoOutput::of(std::shared_ptr<rtc::RtpSender> sender, std::shared_ptr<rtc::LocalVideoTrack> track) {
  VideoOutput out;
  out.parameters = [sender] { return sender->parameters(); };
  out.ssrcs = [track] { return track->ssrcs(); };
  out.write = [track](std::span<const std::uint8_t> unit, std::chrono::nanoseconds duration, std::uint32_t ssrc,
                      std::uint8_t payload_type) { return track->write_sample(unit, duration, ssrc, payload_type); };
  return out;
}

base::Task<void> write_video_samples(VideoOutput output, std::uint32_t own_ssrc, base::Receiver<EncodedUnit> units,
                                     std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                     std::chrono::steady_clock::duration poll) {
  std::uint8_t payload_type = 0;
  while (true) {
    auto parameters = output.parameters();
    if (!parameters) {
      TVX_WARN(kPeerTasksLog, "sender parameters: {}", parameters.error().to_string());
      co_return;
    }
    // An empty codec list means the negotiation is not done yet; the units stay unread in their
    // channel meanwhile.
    if (!parameters->codecs.empty()) {
      payload_type = parameters->codecs.front().payload_type;
      break;
    }
    co_await base::sleep_for(poll);
  }
  const auto ssrcs = output.ssrcs();
  const std::uint32_t ssrc = ssrcs.empty() ? own_ssrc : ssrcs.front();
  // What waited in the channel during the negotiation may be stale; the
  // viewer's decoder needs a fresh start.
  keyframe_wanted->store(true);
  while (auto unit = co_await units.recv()) {
    auto written = output.write(unit->data, unit->duration, ssrc, payload_type);
    // A failed write loses that unit alone; the loop goes on with the next.
    if (!written) TVX_DEBUG(kPeerTasksLog, "write_sample: {}", written.error().to_string());
  }
}

base::Task<void> dispatch_data_channels(DispatchInputs in) {
  TaskSet set;
  auto ex = co_await asio::this_coro::executor;
  while (auto channel = co_await in.channels.recv()) {
    set.reap();
    const auto label = (*channel)->label();
    if (label && *label == "control") {
      if (!in.control) continue;
      // Moving out of an optional leaves it engaged, so the reset below is what makes a second
      // control channel fail the check above.
      ControlChannelInputs control = std::move(*in.control);
      in.control.reset();
      set.tasks.push_back(base::spawn(ex, run_control_channel(std::move(*channel), std::move(control))));
    } else if (label && *label == "shell") {
      // The PIN flag and the permission are handed on, not checked here: the task is spawned even
      // before the proof.
      auto serve = in.terminal
                       ? in.terminal(std::move(*channel), in.pin_passed, in.terminal_allowed)
                       : run_host_terminal(std::move(*channel), in.pin_passed, in.terminal_allowed, in.shell_drain);
      set.tasks.push_back(base::spawn(ex, std::move(serve)));
    } else {
      TVX_DEBUG(kPeerTasksLog, "ignoring data channel {}", label ? fmt::format("\"{}\"", *label) : "(no label)");
    }
  }
  // The inputs stay in this frame until the joins are done, which keeps the watch senders open for
  // a control task still running.
  for (auto& task : set.tasks) {
    auto done = co_await task.join();
    (void)done;
  }
  set.tasks.clear();
}

}  // namespace tolvexan::host
