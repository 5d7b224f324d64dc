// What the session's helpers (peer callbacks, channel readers, the RTP
// receive task, the decoder thread, the signalling reader, the clipboard
// thread, the command forwarder and the tick) tell the session. All of it
// arrives on one channel, so the session loop has a single source to wait
// on and nothing is ever taken from a queue and then dropped by a lost race.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "proto/control.hpp"
#include "proto/shell.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "viewer/session.hpp"

namespace tolvexan::viewer {

namespace peer_message {
struct PeerState { rtc::PeerConnectionState state = rtc::PeerConnectionState::new_; };
struct ControlOpen {};
struct ControlClosed {};
// What came on a data channel keeps its claim on what the connection reads
// ahead until the session is done with it, so that a peer that sends faster
// than the session handles is held back by the connection instead of
// filling the session's queue.
struct Control { proto::Control message; std::shared_ptr<const void> hold; };
struct KeyframeWanted {};
struct ShellOpen {};
struct ShellData { std::vector<std::uint8_t> bytes; std::shared_ptr<const void> hold; };
struct ShellMessage { proto::Shell message; std::shared_ptr<const void> hold; };
struct ShellClosed {};
struct LinkStats { std::uint64_t bytes = 0; std::uint64_t lost = 0; };
struct DecoderReady { std::string_view name; };  // a static text
}  // namespace peer_message
using PeerMessage =
    std::variant<peer_message::PeerState, peer_message::ControlOpen, peer_message::ControlClosed,
                 peer_message::Control, peer_message::KeyframeWanted, peer_message::ShellOpen,
                 peer_message::ShellData, peer_message::ShellMessage, peer_message::ShellClosed,
                 peer_message::LinkStats, peer_message::DecoderReady>;

namespace session_input {
struct SignalText { std::string text; };
struct SignalEnded {};  // end of stream, read error or close frame
struct LocalClipboard { std::string text; };
struct Command { ViewerCommand command; };
struct CommandsClosed {};
struct Tick { std::chrono::steady_clock::time_point now; };
}  // namespace session_input
using SessionInput =
    std::variant<session_input::SignalText, session_input::SignalEnded, PeerMessage,
                 session_input::LocalClipboard, session_input::Command, session_input::CommandsClosed,
                 session_input::Tick>;

// The sending end the peer's helpers hold. Sending never blocks; once the
// session is gone messages are dropped.
class PeerMessageSender {
 public:
  explicit PeerMessageSender(base::UnboundedSender<SessionInput> inbox) : inbox_(std::move(inbox)) {}
  void send(PeerMessage message) const { (void)inbox_.send(SessionInput(std::move(message))); }
  bool is_closed() const { return inbox_.is_closed(); }

 private:
  mutable base::UnboundedSender<SessionInput> inbox_;
};

}  // namespace tolvexan::viewer
