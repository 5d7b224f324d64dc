// The viewer session: one connection from the helper's side. It joins a
// support code or connects to one of the account's computers, runs the
// signalling and the peer, and reports what happens as events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/control.hpp"
#include "proto/records.hpp"
#include "viewer/frame.hpp"

namespace tolvexan::viewer {

// What the session connects to.
struct CodeTarget {
  std::string code;  // as typed; only its digits count
};
struct ComputerTarget {
  std::string id;
  std::string name;
};
using ViewerSessionTarget = std::variant<CodeTarget, ComputerTarget>;

struct ShellSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ShellSize&) const = default;
};

struct ViewerSessionOptions {
  std::optional<ShellSize> shell_size;  // open a terminal of this size once live
  bool clipboard = false;               // only honoured together with video
  bool video = true;
};

// Caller to session.
namespace command {
struct Pin { std::string text; };
struct Control { proto::Control message; };
struct ShellInput { std::vector<std::uint8_t> bytes; };
struct ShellResize { std::uint16_t cols = 0; std::uint16_t rows = 0; };
struct End { std::optional<std::string> reason; };  // with a reason: the session failed here, and why
}  // namespace command
using ViewerCommand =
    std::variant<command::Pin, command::Control, command::ShellInput, command::ShellResize, command::End>;

// Session to caller.
namespace event {
struct Waiting { std::string text; };
struct Connecting { std::string host; };
struct PinRequired { std::string host; std::optional<std::string> error; };
struct Live { std::string host; };
struct Interrupted {};
struct Screen { std::uint32_t width = 0; std::uint32_t height = 0; std::string name; std::string os; };
struct Displays { std::vector<proto::DisplayInfo> displays; std::uint32_t current = 0; };
struct Quality { std::uint32_t link_kbps = 0; std::uint32_t kbps = 0; std::uint32_t fps = 0; };
struct Stats { std::string decoder; double fps = 0; double kbps = 0; std::uint64_t lost = 0; };
struct Clipboard {};  // a host text went to the local clipboard; the text stays out
struct ShellOpen {};
// Keeps its claim on what the connection reads ahead (see rtc::Message::hold)
// until the caller has let the event go: a console slower than the host
// holds the host back instead of filling the caller's queue.
struct ShellOutput { std::vector<std::uint8_t> data; std::shared_ptr<const void> hold = {}; };
struct ShellExit { std::optional<std::int32_t> code; std::optional<std::string> message; };
struct Ended { std::string reason; };
}  // namespace event
using ViewerEvent = std::variant<event::Waiting, event::Connecting, event::PinRequired, event::Live,
                                 event::Interrupted, event::Screen, event::Displays, event::Quality,
                                 event::Stats, event::Clipboard, event::ShellOpen, event::ShellOutput,
                                 event::ShellExit, event::Ended>;

// Called once per event, in order, from the runtime's threads; must not block.
using EventSink = std::shared_ptr<const std::function<void(ViewerEvent)>>;

struct ViewerSessionArgs {
  std::string server;  // the service's base URL
  std::string token;   // the account token
  ViewerSessionTarget target;
  std::shared_ptr<DecodedFrameSlot> slot;
  EventSink sink;
  base::Receiver<ViewerCommand> commands;  // dropping every sender ends the session
  ViewerSessionOptions options;
};

// The whole conversation: the end reason, or the error that stopped it.
// Never emits Ended.
base::Task<Result<std::string>> run_viewer_session(ViewerSessionArgs args);

// Runs the session and emits exactly one Ended as its last event.
base::Task<void> run_viewer_session_task(ViewerSessionArgs args);

// The end reason of a failed session: the error and its causes.
std::string end_reason_of(const Error& error);

// "{server}/ws/view?session={id}" with ws:// or wss://.
Result<std::string> viewer_signalling_url(std::string_view server, std::string_view session_id);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);

// The host's reason, or "The session ended." when it gave none.
std::string reason_or_session_ended(const std::optional<std::string>& reason);

}  // namespace tolvexan::viewer
