// The viewer window's app: what the window shows, the session's events
// turned into that state, the helper's input turned into commands, and what
// the helper asked of the window's own controls carried out. Everything here
// runs on the window's thread; the toolkit side effects go through WindowOps
// so that the logic stands without a window.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "desktop/ui/palette.hpp"
#include "desktop/ui/viewer/keys.hpp"
#include "proto/control.hpp"
#include "viewer/frame.hpp"
#include "viewer/session.hpp"

namespace tolvexan::desktop::ui::viewer {

namespace vs = tolvexan::viewer;
using Clock = std::chrono::steady_clock;

// The window lets go of the keyboard after this long without the helper's
// keys, buttons or pointer on it, so that the desktop's own clients (the
// screen locker) can take it; the next input takes it again.
inline constexpr Clock::duration kKeyboardIdle = std::chrono::seconds(60);

namespace state {
struct Progress { std::string text; };
struct PinEntry {
  std::string typed;
  std::optional<std::string> error;
  bool submitted = false;
  bool focus_pin = true;
};
struct Live {};
struct Ended {
  std::string reason;  // the session's words, shown as they are
};
}  // namespace state
using ViewerState = std::variant<state::Progress, state::PinEntry, state::Live, state::Ended>;

// The helper's pointer, wheel and keys of one frame, in the order they
// came: a click and the keys typed after it reach the other computer in
// that order, whichever way the keys come.
enum class WheelUnit { points, lines, pages };
namespace input {
struct Moved { Point at; };
struct Button { proto::MouseButton button = proto::MouseButton::Left; bool pressed = false; Point at; };
struct Wheel { float dx = 0, dy = 0; WheelUnit unit = WheelUnit::lines; };
struct Key { int key = 0; bool pressed = false; };  // a toolkit key
struct ModifiersChanged { Modifiers now; };
// A key from the window's raw keyboard hook.
struct HookKey {
  std::string_view code;  // a name from the key table
  bool pressed = false;
};
}  // namespace input
using InputEvent =
    std::variant<input::Moved, input::Button, input::Wheel, input::Key, input::ModifiersChanged, input::HookKey>;

struct Toast {
  std::string text;
  Clock::time_point set_at;
};

struct StatsLine {
  std::string decoder;
  double fps = 0;
  double kbps = 0;
  std::uint64_t lost = 0;
};

// What the app asks of its native window.
struct WindowOps {
  std::function<void(const std::string&)> set_title;
  std::function<void(float, float)> set_inner_size;
  // Asks the window manager for full screen on or off; is_full_screen
  // answers the window's state as the window manager reports it, which it can
  // also change by itself.
  std::function<void(bool)> set_full_screen;
  std::function<bool()> is_full_screen;
  std::function<void()> close;
  std::function<std::optional<std::pair<float, float>>()> monitor_size;  // points
};

// What the helper asked of the window in a frame, as the drawing returns it
// (the toolkit's widgets answer a click the same way); the app carries it
// out with ViewerApp::run_command.
namespace window_command {
struct Disconnect {};                      // the header bar's Disconnect
struct SubmitPin { std::string typed; };   // Connect, or Enter in the PIN field
struct ChooseDisplay { std::uint32_t id = 0; };  // a row of the display list
struct FullScreen { bool on = false; };    // the full-screen button
struct CtrlAsCmd { bool on = false; };     // the "Ctrl as ⌘" box, ticked or not
struct KeysToPicture {};                   // Escape while the bar has the keys
struct Close {};                           // the ended card's Close
// The first picture is on screen at w x h pixels: the window takes a size
// that suits it.
struct SizeToPicture { std::uint32_t width = 0, height = 0; };
}  // namespace window_command
using WindowCommand =
    std::variant<window_command::Disconnect, window_command::SubmitPin, window_command::ChooseDisplay,
                 window_command::FullScreen, window_command::CtrlAsCmd, window_command::Close,
                 window_command::SizeToPicture, window_command::KeysToPicture>;

struct ViewerApp {
  ViewerState state = state::Progress{"Connecting\u2026"};
  std::string peer_label;
  std::string title;
  base::UnboundedSender<vs::ViewerCommand> commands;
  base::Receiver<vs::ViewerEvent> events;
  std::shared_ptr<vs::DecodedFrameSlot> frame_slot;
  bool window_keys = false;  // the raw keyboard hook is installed
  std::shared_ptr<std::atomic<bool>> key_capture = std::make_shared<std::atomic<bool>>(false);
  KeyState keys;
  Modifiers last_modifiers;
  std::vector<proto::MouseButton> held_buttons;
  std::optional<Point> pending_move;
  std::optional<Rect> picture_rect;
  std::uint64_t painted_serial = 0;
  // Where the window's own controls lay in the last frame (the header bar,
  // an open list): input there is the window's, not the other computer's.
  std::vector<Rect> widget_rects;
  // When the helper last worked the window (keys, buttons, pointer); set at
  // the first frame when absent.
  std::optional<Clock::time_point> last_input;
  // The window holds the keyboard: keys are captured and the helper worked
  // the window within kKeyboardIdle.
  bool hold_keyboard = false;
  // While live, the keys go to the other computer; F8 gives them to the
  // header bar instead, whose first control takes the focus, until Escape,
  // F8 again, a click on the picture or the window's loss of the focus.
  bool bar_keys = false;
  bool bar_keys_new = false;  // the bar got them since the last frame was drawn
  // The open display list's row that the keyboard is on (-1: none).
  int picker_row = -1;
  std::optional<std::string> remote_os;
  std::vector<proto::DisplayInfo> displays;
  std::uint32_t current_display = 0;
  std::optional<vs::event::Quality> quality;
  std::optional<StatsLine> stats;
  bool reconnecting = false;
  std::optional<Toast> toast;
  bool focused = true;
  bool full_screen = false;  // as the window manager reported it at the frame's start
  bool ctrl_as_cmd_off = false;
  bool sized_to_picture = false;

  bool live() const { return std::holds_alternative<state::Live>(state); }
  bool ended() const { return std::holds_alternative<state::Ended>(state); }

  // One session event, by the table of effects.
  void apply_event(vs::ViewerEvent event, Clock::time_point now);
  // The per-frame logic before drawing: events, focus, key capture and the
  // keyboard's hold, swap mode, the title, the toast's end.
  void process_events(bool focused_now, Clock::time_point now, const WindowOps& ops);
  // The helper worked the window at `now` (a key, a button, the pointer).
  void note_input(Clock::time_point now) { last_input = now; }
  // Lets go of whatever is held down on the other computer.
  void release_all();
  // F8 while the picture has the keys: the bar takes them. Keys held down
  // on the other computer are let go, since their releases now stay here.
  void keys_to_bar();
  // The keys go back to the other computer: Escape on the bar, or F8 again,
  // which then reaches it as its own key (`pass_f8`).
  void keys_to_picture(bool pass_f8);
  // Sends a control message while live; drops it otherwise.
  void send_control(proto::Control message);
  // The input pass of one frame; `pointer` is the pointer's position now.
  // The pointer and the toolkit's keys act only on a picture shown; the
  // hook's keys go while live.
  void input_pass(const std::vector<InputEvent>& frame_events, std::optional<Point> pointer);
  // Carries out what the helper asked of the window this frame.
  void run_command(const WindowCommand& command, const WindowOps& ops);
  // The window shows something that moves (a spinner) or a notice that has
  // to go on time, so it wants frames without waiting for input.
  bool animating() const;
  // The window closes: unless ended, the end command and a wait of at most
  // `limit` for the Ended event.
  void on_exit(Clock::duration limit = std::chrono::seconds(2), std::optional<std::string> reason = std::nullopt);
};

// "29 fps · 1875 kbps" (" of {kbps}" with a quality report) and its hover text.
std::string stats_text(const StatsLine& stats, const std::optional<vs::event::Quality>& quality);
std::string stats_hover_text(const StatsLine& stats, const std::optional<vs::event::Quality>& quality);

// The header's dot colour and state word (empty for none).
struct HeaderState {
  Rgba dot;
  std::string word;
};
HeaderState header_state(const ViewerState& state, bool reconnecting);

// The PIN as submitted: surrounding Unicode white space removed.
std::string trim_pin(std::string_view typed);

}  // namespace tolvexan::desktop::ui::viewer
