#include "host/control.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/backoff.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kControlLog = "tolvexan_host::peer";
namespace asio = boost::asio;

MouseButton input_button(proto::MouseButton button) {
  switch (button) {
    case proto::MouseButton::Left: return MouseButton::left;
    case proto::MouseButton::Middle: return MouseButton::middle;
    case proto::MouseButton::Right: return MouseButton::right;
    case proto::MouseButton::Back: return MouseButton::back;
    case proto::MouseButton::Forward: return MouseButton::forward;
  }
  return MouseButton::left;
}

std::uint32_t truncated_fps(float fps) {
  if (!(fps > 0)) return 0;
  if (fps >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(fps);
}

// What the loop waits for, merged into one queue in arrival order. The
// forwarder hands on the channel's first event and then waits; the loop goes
// on taking what came after it straight from the channel, up to
// kChannelTurn events a turn, so that a peer sending as fast as it can costs
// a hand-over between the tasks (a thread's wake-up) per turn rather than
// per message. The loop's other events wait no longer than a turn.
constexpr std::size_t kChannelTurn = 512;

struct ClipboardText {
  std::string text;
};
struct ScreenChanged {
  ScreenSize size;
};
struct DisplaysChanged {};
struct Tick {};
using LoopEvent = std::variant<ChannelEvent, ClipboardText, ScreenChanged, DisplaysChanged, Tick>;
using LoopSender = base::UnboundedSender<LoopEvent>;

// Takes the channel's next event only once the loop has finished with the
// ones before (a unit on `taken`): the rest wait in the channel, where the
// WebRTC stack holds the sender back.
base::Task<void> forward_channel(std::shared_ptr<PeerChannel> channel, LoopSender out,
                                 base::Receiver<base::Unit> taken) {
  while (true) {
    ChannelEvent event = co_await channel->next_event();
    const bool last = event.kind == ChannelEvent::Kind::closed;
    if (out.send(LoopEvent{std::move(event)}) || last) co_return;
    auto done = co_await taken.recv();
    if (!done) co_return;
  }
}

base::Task<void> forward_screen(base::WatchReceiver<ScreenSize> sizes, LoopSender out) {
  while (true) {
    const bool changed = co_await sizes.changed();
    if (!changed) co_return;
    if (out.send(LoopEvent{ScreenChanged{sizes.borrow()}})) co_return;
  }
}

// The capture's monitors changed (added, taken away, moved or resized).
base::Task<void> forward_displays(base::WatchReceiver<std::uint64_t> layouts, LoopSender out) {
  while (true) {
    const bool changed = co_await layouts.changed();
    if (!changed) co_return;
    if (out.send(LoopEvent{DisplaysChanged{}})) co_return;
  }
}

// One tick per period, the first at once. Ticks that fall due while one is
// still waiting in the queue are folded into it: the report only tells the
// newest step anyway.
base::Task<void> forward_ticks(std::chrono::steady_clock::duration period,
                               std::shared_ptr<std::atomic<bool>> pending, LoopSender out) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    co_await base::sleep_until(next);
    if (!pending->exchange(true) && out.send(LoopEvent{Tick{}})) co_return;
    next += period;
  }
}

// The forwarders live exactly as long as the loop.
struct Forwarders {
  std::vector<base::JoinHandle<void>> tasks;
  ~Forwarders() {
    for (auto& task : tasks) task.abort();
  }
};

bool is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

class ControlLoop {
 public:
  ControlLoop(std::shared_ptr<PeerChannel> channel, ControlChannelInputs in, LoopSender events,
              base::BoundedSender<base::Unit> taken)
      : channel_(std::move(channel)), in_(std::move(in)), events_(std::move(events)), taken_(std::move(taken)) {}

  bool pin_passed() const { return in_.gate.pin_passed->load(); }

  void start_clipboard_if_allowed() {
    if (!pin_passed() || !in_.clipboard || !in_.video || clipboard_started_) return;
    clipboard_started_ = true;
    session::ClipboardOutgoing outgoing = [out = events_](std::string text) mutable {
      return !out.send(LoopEvent{ClipboardText{std::move(text)}}).has_value();
    };
    clipboard_ = in_.start_clipboard ? in_.start_clipboard(std::move(outgoing))
                                     : session::spawn_clipboard_thread(std::move(outgoing));
  }

  base::Task<void> send(proto::Control message) { co_await host_send_control_message(*channel_, std::move(message)); }

  proto::Control screen_message(ScreenSize size) const {
    return proto::Control::Screen{size.first, size.second, in_.name, in_.os};
  }

  base::Task<void> greet() {
    const ScreenSize size = in_.screen_size.borrow();
    if (auto first = first_control_message(in_.video, in_.name, in_.os, in_.gate, size.first, size.second)) {
      co_await send(std::move(*first));
    }
    if (!pin_passed()) co_return;
    if (in_.video) {
      proto::Control displays = displays_message(in_.capture.get());
      co_await send(std::move(displays));
    }
    proto::Control abilities = abilities_;
    co_await send(std::move(abilities));
  }

  base::Task<void> on_message(const rtc::Message& payload) {
    auto parsed = proto::Control::from_json(payload.text());
    if (!parsed) {
      TVX_DEBUG(kControlLog, "bad control message");
      co_return;
    }
    if (!pin_passed()) {
      auto reply = handle_pin_message(in_.gate, std::move(*parsed), PinClock::now());
      if (reply) co_await send(std::move(*reply));
      if (pin_passed()) co_await admit();
      co_return;
    }
    proto::Control& message = *parsed;
    if (auto event = input_event_of(message)) {
      if (in_.video) in_.input.send(std::move(*event));
    } else if (message.get<proto::Control::RequestKeyframe>()) {
      TVX_DEBUG(kControlLog, "keyframe: the viewer asked (control channel)");
      in_.keyframe_wanted->store(true);
    } else if (auto* select = message.get<proto::Control::SelectDisplay>()) {
      co_await switch_display(select->id);
    } else if (auto* text = message.get<proto::Control::Clipboard>()) {
      if (clipboard_) clipboard_->send(std::move(text->text));
    }
  }

  // A failed switch is the viewer's doing, which it may repeat as fast as
  // it sends: told once per kPeerLogEvery, with how many more there were.
  void warn_display(std::uint32_t id, const std::string& why) {
    if (!display_log_.allow(std::chrono::steady_clock::now())) return;
    if (const std::size_t more = display_log_.held_back(); more > 0) {
      TVX_WARN(kControlLog, "switching to display {}: {} (and {} more since the last report)", id, why, more);
    } else {
      TVX_WARN(kControlLog, "switching to display {}: {}", id, why);
    }
  }

  base::Task<void> switch_display(std::uint32_t id) {
    // A display the capture doesn't have is refused here, at no cost: only
    // a real switch takes the capture's time.
    if (in_.capture && in_.capture->is_running()) {
      const auto monitors = in_.capture->monitors();
      if (std::none_of(monitors.begin(), monitors.end(), [id](const MonitorInfo& m) { return m.id == id; })) {
        warn_display(id, fmt::format("no display {}", id));
        co_return;
      }
    }
    std::optional<Result<MonitorInfo>> chosen;
    std::string failure;
    try {
      auto capture = in_.capture;
      auto work = [capture, id]() -> Result<MonitorInfo> {
        if (!capture) return Error("the capture hasn't started");
        return capture->select_display(id);
      };
      chosen = co_await base::spawn_blocking(std::move(work));
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!chosen) {
      warn_display(id, failure);
      co_return;
    }
    if (!*chosen) {
      warn_display(id, chosen->error().to_string());
      co_return;
    }
    in_.input.send(MonitorRect::of(**chosen));
    in_.keyframe_wanted->store(true);
    proto::Control displays = displays_message(in_.capture.get());
    co_await send(std::move(displays));
  }

  // The monitors changed under the capture: the input thread maps the
  // pointer onto the captured monitor's new rectangle, and the viewer gets
  // the new display list (the new size follows with the first picture at it).
  base::Task<void> on_displays_changed() {
    if (!pin_passed() || !in_.video || !in_.capture || !in_.capture->is_running()) co_return;
    if (auto monitor = in_.capture->current_monitor()) in_.input.send(MonitorRect::of(*monitor));
    proto::Control displays = displays_message(in_.capture.get());
    co_await send(std::move(displays));
  }

  // Runs once, in the pass in which the PIN was proved.
  base::Task<void> admit() {
    if (!in_.video) {
      proto::Control abilities = abilities_;
      co_await send(std::move(abilities));
      co_return;
    }
    if (in_.capture && !in_.capture->is_running()) {
      std::optional<Result<void>> started;
      std::string failure;
      try {
        auto capture = in_.capture;
        auto work = [capture]() { return capture->start(); };
        started = co_await base::spawn_blocking(std::move(work));
      } catch (const boost::system::system_error& e) {
        if (is_abort(e)) throw;
        failure = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!started || !*started) {
        const std::string chain = started ? started->error().to_string() : failure;
        const std::string own = started ? started->error().message() : failure;
        TVX_WARN(kControlLog, "capture: {}", chain);
        if (in_.gate.events) {
          in_.gate.events(PinRefused{fmt::format("The other computer could not start sharing: {}.", own)});
        }
        co_return;
      }
      if (auto monitor = in_.capture->current_monitor()) in_.input.send(MonitorRect::of(*monitor));
    }
    in_.keyframe_wanted->store(true);
    proto::Control screen = screen_message(in_.screen_size.borrow());
    co_await send(std::move(screen));
    proto::Control displays = displays_message(in_.capture.get());
    co_await send(std::move(displays));
    start_clipboard_if_allowed();
    proto::Control abilities = abilities_;
    co_await send(std::move(abilities));
  }

  base::Task<void> on_tick() {
    auto step = in_.current_quality.borrow();
    if (!step) co_return;
    if (last_quality_ && *last_quality_ == *step) co_return;
    if (!pin_passed()) co_return;
    last_quality_ = step;
    proto::Control report = quality_message(*step);
    co_await send(std::move(report));
  }

  // False once the channel has ended.
  base::Task<bool> handle_channel_event(ChannelEvent event) {
    switch (event.kind) {
      case ChannelEvent::Kind::message: {
        // Let go once handled: a held message counts against what the
        // connection may read ahead.
        const rtc::Message message = std::move(event.message);
        co_await on_message(message);
        break;
      }
      case ChannelEvent::Kind::opened: co_await greet(); break;
      case ChannelEvent::Kind::closed: co_return false;
    }
    co_return true;
  }

  // False once the channel has ended.
  base::Task<bool> handle(LoopEvent event) {
    if (auto* channel_event = std::get_if<ChannelEvent>(&event)) {
      if (!co_await handle_channel_event(std::move(*channel_event))) co_return false;
      // The forwarder waits for `taken`: the channel is the loop's alone.
      for (std::size_t handled = 1; handled < kChannelTurn; ++handled) {
        auto more = channel_->try_next_event();
        if (!more) break;
        if (!co_await handle_channel_event(std::move(*more))) co_return false;
      }
      taken_.try_send(base::Unit{});
    } else if (auto* text = std::get_if<ClipboardText>(&event)) {
      proto::Control message = proto::Control::Clipboard{std::move(text->text)};
      co_await send(std::move(message));
    } else if (auto* screen = std::get_if<ScreenChanged>(&event)) {
      if (pin_passed()) {
        proto::Control message = screen_message(screen->size);
        co_await send(std::move(message));
      }
    } else if (std::holds_alternative<DisplaysChanged>(event)) {
      co_await on_displays_changed();
    } else {
      tick_pending_->store(false);
      co_await on_tick();
    }
    co_return true;
  }

  void release_all() { in_.input.send(input::ReleaseAll{}); }

  std::shared_ptr<std::atomic<bool>> tick_pending() const { return tick_pending_; }

 private:
  std::shared_ptr<PeerChannel> channel_;
  ControlChannelInputs in_;
  LoopSender events_;
  base::BoundedSender<base::Unit> taken_;
  const proto::Control abilities_ = proto::Control::Abilities{in_.shell};
  std::optional<session::ClipboardSender> clipboard_;
  bool clipboard_started_ = false;
  std::optional<QualityStep> last_quality_;
  static constexpr std::chrono::seconds kPeerLogEvery{10};
  base::LogGate display_log_{kPeerLogEvery};
  std::shared_ptr<std::atomic<bool>> tick_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::optional<proto::Control> first_control_message(bool video, std::string_view name, std::string_view os,
                                                    const PinGate& gate, std::uint32_t width, std::uint32_t height) {
  if (gate.pin && !gate.pin_passed->load()) return proto::Control::PinRequired{gate.pin->device()};
  if (video) return proto::Control::Screen{width, height, std::string(name), std::string(os)};
  return std::nullopt;
}

proto::Control displays_message(const ScreenCapture* capture) {
  proto::Control::Displays displays;
  if (capture) {
    for (const auto& m : capture->monitors()) {
      displays.displays.push_back(proto::DisplayInfo{m.id, m.name, m.width, m.height, m.primary});
    }
    if (auto current = capture->current_monitor()) displays.current = current->id;
  }
  return displays;
}

std::optional<InputEvent> input_event_of(const proto::Control& message) {
  using C = proto::Control;
  if (auto* m = message.get<C::PointerMove>()) return input::PointerMove{m->x, m->y};
  if (auto* m = message.get<C::PointerButton>()) return input::PointerButton{input_button(m->button), m->down, m->x, m->y};
  if (auto* m = message.get<C::Wheel>()) return input::Wheel{m->dx, m->dy};
  if (auto* m = message.get<C::Key>()) return input::Key{m->code, m->down};
  if (auto* m = message.get<C::Text>()) return input::Text{m->text};
  if (message.get<C::ReleaseAll>()) return input::ReleaseAll{};
  return std::nullopt;
}

proto::Control quality_message(const QualityStep& step) {
  return proto::Control::Quality{step.estimate / 1000, step.bitrate / 1000, truncated_fps(step.fps)};
}

base::Task<void> host_send_control_message(PeerChannel& channel, proto::Control message) {
  auto sent = co_await channel.send_text(message.to_json());
  if (!sent) TVX_DEBUG(kControlLog, "control send: {}", sent.error().to_string());
}

base::Task<void> run_control_channel(std::shared_ptr<PeerChannel> channel, ControlChannelInputs inputs) {
  auto [events_tx, events_rx] = base::unbounded_channel<LoopEvent>();
  auto [taken_tx, taken_rx] = base::bounded_channel<base::Unit>(1);
  const auto period = inputs.tick;
  auto sizes = inputs.screen_size;
  auto capture = inputs.capture;
  ControlLoop loop(channel, std::move(inputs), events_tx, std::move(taken_tx));
  loop.start_clipboard_if_allowed();

  Forwarders forwarders;
  auto ex = co_await asio::this_coro::executor;
  forwarders.tasks.push_back(base::spawn(ex, forward_channel(channel, events_tx, std::move(taken_rx))));
  forwarders.tasks.push_back(base::spawn(ex, forward_screen(std::move(sizes), events_tx)));
  if (capture) forwarders.tasks.push_back(base::spawn(ex, forward_displays(capture->layout_changes(), events_tx)));
  forwarders.tasks.push_back(base::spawn(ex, forward_ticks(period, loop.tick_pending(), events_tx)));

  if (channel->is_open()) co_await loop.greet();
  while (true) {
    auto event = co_await events_rx.recv();
    if (!event) break;
    LoopEvent next = std::move(*event);
    if (!co_await loop.handle(std::move(next))) break;
  }
  loop.release_all();
}

}  // namespace tolvexan::host
