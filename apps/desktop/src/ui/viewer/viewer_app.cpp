/*
 * Holds the logic of the viewer window: session events become window state, and the helper's input
 * becomes messages for the other computer. process_events drains the event channel through
 * apply_event, then settles focus, key capture and title from the new state. input_pass turns a
 * frame's input into control messages, using the picture_rect and widget_rects that drawing left
 * behind, and run_command carries out what drawing returned. Control messages pass through
 * send_control, which looks at `state`, so a step that has to reach the other computer must run
 * before `state` leaves Live.
 */
#include "desktop/ui/viewer/viewer_app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "desktop/ui/viewer/fit.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

constexpr const char* kViewerAppLog = "tolvexan::ui::viewer";

// Joins a set of lambdas into one callable, so that std::visit picks the handler by the
// alternative's type. An alternative that no handler accepts is a compile error, so a new event or
// command cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Factor that brings a wheel movement to points: 3 lines count as 3 * 40 = 120 points.
float wheel_factor(WheelUnit unit) {
  switch (unit) {
    case WheelUnit::points: return 1.0f;
    case WheelUnit::lines: return 40.0f;
    case WheelUnit::pages: return 800.0f;
  }
  // Reached only by a value outside the enumerators, which then passes unscaled.
  return 1.0f;
}

// The UTF-8 encodings of the Unicode white-space characters.
constexpr std::string_view kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

}  // namespace

// The result of the send is discarded, so callers that change their own records first, as
// release_all does, never learn whether the message went out.
void ViewerApp::send_control(proto::Control message) {
  if (!live()) return;
  (void)commands.send(vs::command::Control{std::move(message)});
}

// One ReleaseAll stands for the held keys and buttons together, and nothing is sent when neither
// is held. Outside Live the records are still emptied although the message is dropped, so nothing
// stale is carried into a later session state.
void ViewerApp::release_all() {
  if (keys.held_keys.empty() && held_buttons.empty()) return;
  keys.held_keys.clear();
  held_buttons.clear();
  send_control(proto::Control::ReleaseAll{});
}

void ViewerApp::keys_to_bar() {
  if (!live() || bar_keys) return;
  bar_keys = true;
  // Drawing takes this flag back to false when it reads it, so the bar's first control is given
  // the focus once and not in each frame.
  bar_keys_new = true;
  key_capture->store(false, std::memory_order_relaxed);
  release_all();
}

void ViewerApp::keys_to_picture(bool pass_f8) {
  if (!bar_keys) return;
  bar_keys = false;
  // The same condition as in process_events with bar_keys now false, applied at once instead of at
  // the next frame.
  key_capture->store(live() && focused, std::memory_order_relaxed);
  if (!pass_f8) return;
  // The F8 goes out as a press and a release together, so it is not left held on the other
  // computer.
  for (bool down : {true, false}) {
    for (auto& m : apply_held_keys(keys, "F8", down)) send_control(std::move(m));
  }
}

void ViewerApp::apply_event(vs::ViewerEvent event, Clock::time_point now) {
  // The handlers take the event by mutable reference because the strings and lists in it are moved
  // out, not copied.
  std::visit(Overloaded{
                 [&](vs::event::Waiting& e) { state = state::Progress{std::move(e.text)}; },
                 [&](vs::event::Connecting& e) {
                   peer_label = e.host;
                   state = state::Progress{fmt::format("Connecting to {}\u2026", e.host)};
                 },
                 [&](vs::event::PinRequired& e) {
                   peer_label = e.host;
                   // Each request builds a new entry: the field is empty, enabled again and asks
                   // for the keyboard. After a refused PIN this is also what ends the spinner,
                   // with the error shown.
                   state = state::PinEntry{{}, std::move(e.error), false, true};
                 },
                 [&](vs::event::Live& e) {
                   peer_label = e.host;
                   reconnecting = false;
                   state = state::Live{};
                 },
                 [&](vs::event::Interrupted&) { reconnecting = true; },
                 [&](vs::event::Screen& e) {
                   // A screen without a name keeps the label that the connection events set.
                   if (!e.name.empty()) peer_label = e.name;
                   remote_os = e.os;
                 },
                 [&](vs::event::Displays& e) {
                   displays = std::move(e.displays);
                   current_display = e.current;
                 },
                 [&](vs::event::Quality& e) {
                   // A report that arrives after the end is ignored; otherwise it would bring back
                   // the figures that Ended clears.
                   if (!ended()) quality = e;
                 },
                 [&](vs::event::Stats& e) {
                   if (!ended()) stats = StatsLine{std::move(e.decoder), e.fps, e.kbps, e.lost};
                 },
                 [&](vs::event::Clipboard&) { toast = Toast{"Copied the other computer's clipboard", now}; },
                 [&](vs::event::ShellOpen&) {},
                 [&](vs::event::ShellOutput&) {},
                 [&](vs::event::ShellExit&) {},
                 [&](vs::event::Ended& e) {
                   // Must come before `state` changes: once it is Ended, send_control would drop
                   // the ReleaseAll.
                   release_all();
                   // Nothing streams any more: the header shows no figures
                   // of a session that is over.
                   stats.reset();
                   quality.reset();
                   state = state::Ended{std::move(e.reason)};
                 },
             },
             event);
  // Outside Live no picture is on screen: the next picture's first frame
  // must not map the pointer onto where the last one was.
  if (!live()) {
    picture_rect.reset();
    pending_move.reset();
  }
}

// Events are drained first, without blocking, so that everything below works from the newest
// state. A Screen event, for example, changes the key swap in the same frame.
void ViewerApp::process_events(bool focused_now, Clock::time_point now, const WindowOps& ops) {
  while (auto event = events.try_recv()) apply_event(std::move(*event), now);

  if (focused_now != focused) {
    focused = focused_now;
    TVX_DEBUG(kViewerAppLog, "window focus focused={}", focused);
    // Releases made while another window has the focus may not arrive here, so what is held is let
    // go now.
    if (!focused) release_all();
  }
  if (!live() || !focused) bar_keys = false;
  key_capture->store(live() && focused && !bar_keys, std::memory_order_relaxed);
  // The idle time below dereferences this, so it needs a value. Starting from the first frame also
  // gives an untouched window a full kKeyboardIdle before it lets the keyboard go.
  if (!last_input) last_input = now;
  // The bar's keys leave the desktop's own (Alt+Tab) to the desktop.
  const bool hold = live() && focused && !bar_keys && now - *last_input < kKeyboardIdle;
  if (hold != hold_keyboard) {
    hold_keyboard = hold;
    TVX_DEBUG(kViewerAppLog, "keyboard grab held={} idle_ms={}", hold,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_input).count());
  }
  // Until the other computer has reported its system the optional is empty, compares unequal, and
  // no keys are swapped.
  keys.swap_mode = remote_os == std::optional<std::string>("macOS") && !ctrl_as_cmd_off ? KeySwapMode::macos
                                                                                         : KeySwapMode::none;
  if (ops.is_full_screen) full_screen = ops.is_full_screen();

  // In the other states the last title stays. It is compared with the wanted one so that the
  // window is asked only when the text changes.
  if (std::holds_alternative<state::PinEntry>(state) || live()) {
    std::string wanted = fmt::format("{} \u00B7 tolvexan", peer_label);
    if (wanted != title) {
      if (ops.set_title) ops.set_title(wanted);
      title = std::move(wanted);
    }
  }
  // A toast set at 10.0 s goes in the first frame at or after 12.5 s.
  if (toast && now - toast->set_at >= std::chrono::milliseconds(2500)) toast.reset();
}

void ViewerApp::input_pass(const std::vector<InputEvent>& frame_events, std::optional<Point> pointer) {
  // A frame's moves go as one, sent before a button or the wheel acts where
  // the pointer has come to, and at the frame's end.
  auto flush_move = [&] {
    // Only the newest position is kept, so several moves between two clicks leave as one message.
    if (!pending_move) return;
    send_control(proto::Control::PointerMove{pending_move->x, pending_move->y});
    pending_move.reset();
  };
  // One pass over the frame's input in its order, so that every message
  // leaves in the order of what made it.
  const bool shown = picture_rect && live();
  const Rect r = picture_rect.value_or(Rect{});
  // The picture where no control of the window lies over it; a control's
  // right and bottom edges are the picture's, as the toolkit sees them.
  auto on_picture = [&](Point p) {
    return inside(p, r) && std::none_of(widget_rects.begin(), widget_rects.end(), [&](const Rect& w) {
             return w.min.x <= p.x && p.x < w.max.x && w.min.y <= p.y && p.y < w.max.y;
           });
  };
  for (const InputEvent& event : frame_events) {
    std::visit(Overloaded{
                   [&](const input::HookKey& e) {
                     for (auto& m : apply_held_keys(keys, e.code, e.pressed)) send_control(std::move(m));
                   },
                   [&](const input::Moved& e) {
                     // While a button is held, moves count off the picture too, so that a drag can
                     // leave it and come back.
                     if (shown && (on_picture(e.at) || !held_buttons.empty())) pending_move = fraction_in(e.at, r);
                   },
                   [&](const input::Button& e) {
                     if (!shown) return;
                     const bool held =
                         std::find(held_buttons.begin(), held_buttons.end(), e.button) != held_buttons.end();
                     // A press counts only on the picture, a release only if its press was sent.
                     // Pressing on the header bar and releasing over the picture therefore sends
                     // nothing, while a drag that ends on the bar still sends its release and the
                     // button does not stick.
                     if (e.pressed ? !on_picture(e.at) : !held) return;
                     if (e.pressed) bar_keys = false;  // the keys go with the pointer to the picture
                     flush_move();
                     if (e.pressed) {
                       held_buttons.push_back(e.button);
                     } else {
                       // Removes every equal entry, so a button whose press was reported twice is
                       // no longer held after one release.
                       std::erase(held_buttons, e.button);
                     }
                     const Point f = fraction_in(e.at, r);
                     send_control(proto::Control::PointerButton{e.button, e.pressed, f.x, f.y});
                   },
                   [&](const input::Wheel& e) {
                     // A wheel event has no position of its own, so the pointer's present one
                     // decides whether it belongs to the picture.
                     if (!shown || !pointer || !on_picture(*pointer)) return;
                     flush_move();  // the notch turns where the pointer has come to
                     const float factor = wheel_factor(e.unit);
                     // The sign is turned round: dy = 1 line is sent as -40.
                     send_control(proto::Control::Wheel{static_cast<double>(-(e.dx * factor)),
                                                        static_cast<double>(-(e.dy * factor))});
                   },
                   [&](const input::Key& e) {
                     // With the raw hook installed the same keys come as HookKey, and taking them
                     // here as well would send them twice.
                     if (!shown || window_keys || bar_keys) return;
                     auto code = toolkit_key_code_name(e.key);
                     if (!code) return;
                     for (auto& m : apply_held_keys(keys, *code, e.pressed)) send_control(std::move(m));
                   },
                   [&](const input::ModifiersChanged& e) {
                     if (!shown || window_keys) return;
                     if (bar_keys) {
                       // The change is noted but not sent, so that the first comparison after the
                       // keys return to the picture starts from the modifiers as they are, not
                       // from before the bar had them.
                       last_modifiers = e.now;
                       return;
                     }
                     // The toolkit reports modifiers as a state, so the key presses and releases
                     // are worked out from the difference to the last one.
                     for (auto [code, down] : modifier_key_events(last_modifiers, e.now)) {
                       for (auto& m : apply_held_keys(keys, code, down)) send_control(std::move(m));
                     }
                     last_modifiers = e.now;
                   },
               },
               event);
  }
  flush_move();
}

void ViewerApp::run_command(const WindowCommand& command, const WindowOps& ops) {
  std::visit(Overloaded{
                 // Sent in whatever state the button shows; the session answers with its end.
                 [&](const window_command::Disconnect&) { (void)commands.send(vs::command::End{}); },
                 [&](const window_command::SubmitPin& c) {
                   if (auto* pin = std::get_if<state::PinEntry>(&state)) {
                     // Disables the field and shows the spinner until the session's next event
                     // replaces the entry.
                     pin->submitted = true;
                     pin->error.reset();
                   }
                   (void)commands.send(vs::command::Pin{trim_pin(c.typed)});
                 },
                 // The host's next Displays report moves the current display, not the choice.
                 [&](const window_command::ChooseDisplay& c) { send_control(proto::Control::SelectDisplay{c.id}); },
                 // The button follows the window once the window manager has done it.
                 [&](const window_command::FullScreen& c) {
                   // Without is_full_screen nobody reports the window's state, so the request
                   // itself is taken as the answer. Otherwise process_events reads it in a later
                   // frame.
                   if (!ops.is_full_screen) full_screen = c.on;
                   if (ops.set_full_screen) ops.set_full_screen(c.on);
                 },
                 [&](const window_command::CtrlAsCmd& c) { ctrl_as_cmd_off = !c.on; },
                 [&](const window_command::KeysToPicture&) { keys_to_picture(false); },
                 // Closing runs on_exit, which sends nothing once the session has ended.
                 [&](const window_command::Close&) {
                   if (ops.close) ops.close();
                 },
                 // Once a window, at the first picture shown outside full screen.
                 [&](const window_command::SizeToPicture& c) {
                   // Full screen returns before the flag is set, so drawing asks again once the
                   // window has left it.
                   if (sized_to_picture || full_screen) return;
                   sized_to_picture = true;
                   std::optional<Size> monitor;
                   if (ops.monitor_size) {
                     if (auto m = ops.monitor_size()) monitor = Size{m->first, m->second};
                   }
                   const Size size = first_picture_window_size(c.width, c.height, monitor);
                   if (ops.set_inner_size) ops.set_inner_size(size.width, size.height);
                 },
             },
             command);
}

bool ViewerApp::animating() const {
  const auto* pin = std::get_if<state::PinEntry>(&state);
  const bool spinner = std::holds_alternative<state::Progress>(state) || (pin != nullptr && pin->submitted) ||
                       (live() && !picture_rect);
  // The toast counts because its age is checked only in process_events: without further frames it
  // would stay on screen.
  return spinner || toast.has_value();
}

// Blocks the window's thread while it waits. Events other than Ended are read and thrown away, and
// `state` is left as it was.
void ViewerApp::on_exit(Clock::duration limit, std::optional<std::string> reason) {
  if (ended()) return;
  (void)commands.send(vs::command::End{std::move(reason)});
  // Fixed once, so that a stream of other events cannot stretch the wait: with a limit of 2 s, an
  // event after 1.5 s leaves 0.5 s for the next.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto event = events.recv_blocking(left);
    if (!event) return;  // the deadline, or the channel closed
    if (std::holds_alternative<vs::event::Ended>(*event)) return;
  }
}

std::string stats_text(const StatsLine& stats, const std::optional<vs::event::Quality>& quality) {
  // nearbyint rounds halves to the even number in the default rounding mode: 28.5 fps reads 28,
  // and 29.5 reads 30.
  std::string text = fmt::format("{} fps \u00B7 {} kbps", static_cast<long long>(std::nearbyint(stats.fps)),
                                 static_cast<long long>(std::nearbyint(stats.kbps)));
  if (quality) text += fmt::format(" of {}", quality->kbps);
  return text;
}

std::string stats_hover_text(const StatsLine& stats, const std::optional<vs::event::Quality>& quality) {
  if (!quality) return fmt::format("Decoder: {}.", stats.decoder);
  return fmt::format(
      "The other computer aims at {} kbps and up to {} fps; the link is estimated at {} kbps. Decoder: {}.",
      quality->kbps, quality->fps, quality->link_kbps, stats.decoder);
}

// Progress and PinEntry share the last branch and have no word. `reconnecting` matters only in
// Live, since an interruption does not change the state itself.
HeaderState header_state(const ViewerState& state, bool reconnecting) {
  std::string held;
  HeaderState out;
  if (std::holds_alternative<state::Ended>(state)) {
    out.dot = rgb(0x5B6875);
    held = " \u00B7 disconnected";
  } else if (std::holds_alternative<state::Live>(state)) {
    out.dot = reconnecting ? rgb(0xFF8A80) : rgb(0x15F2FD);
    if (reconnecting) held = " \u00B7 interrupted, reconnecting\u2026";
  } else {
    out.dot = rgb(0xFFC857);
  }
  // Takes the leading separator off, so " · disconnected" becomes "disconnected". The view points
  // into `held`, hence the copy into the result before returning.
  std::string_view word = held;
  constexpr std::string_view kLead = " \u00B7 ";
  while (word.starts_with(kLead)) word.remove_prefix(kLead.size());
  out.word = std::string(word);
  return out;
}

// Repeats until a whole pass removes nothing, because stripping one character can uncover another
// that comes earlier in the list. For tab, space, "12 34", newline, the first pass takes the tab
// and the newline, the second the space, and the third ends the loop with "12 34". White space
// inside stays, and blank input gives an empty string.
std::string trim_pin(std::string_view typed) {
  bool again = true;
  while (again) {
    again = false;
    for (std::string_view ws : kWhiteSpace) {
      if (typed.starts_with(ws)) {
        typed.remove_prefix(ws.size());
        again = true;
      }
      if (typed.ends_with(ws)) {
        typed.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return std::string(typed);
}

}  // namespace tolvexan::desktop::ui::viewer
