// What a host session reports to whoever runs it, how one signalling
// conversation ended, and the small helpers that end a viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"

namespace tolvexan::host {

namespace host_event {
// Each kind of event is a struct of its own, even where the contents match, because HostEvent
// tells them apart by type alone.
struct Code {
  std::string code;
  std::int64_t expires_at = 0;
  friend bool operator==(const Code&, const Code&) = default;
};
struct ConnectRequest {
  proto::Person helper;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};
struct Connecting {
  proto::Person helper;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  proto::Person helper;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Ended {
  std::string text;
  friend bool operator==(const Ended&, const Ended&) = default;
};
struct Online {
  friend bool operator==(const Online&, const Online&) = default;
};
struct Offline {
  std::string text;
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct HostName {
  std::string name;
  friend bool operator==(const HostName&, const HostName&) = default;
};
}  // namespace host_event

// Holds one event at a time. A default-made HostEvent holds the first alternative of Value, a Code
// with an empty string and expires_at 0, so reordering the list changes that default.
struct HostEvent {
  using Code = host_event::Code;
  using ConnectRequest = host_event::ConnectRequest;
  using Connecting = host_event::Connecting;
  using Connected = host_event::Connected;
  using Ended = host_event::Ended;
  using Online = host_event::Online;
  using Offline = host_event::Offline;
  using HostName = host_event::HostName;
  using Value = std::variant<Code, ConnectRequest, Connecting, Connected, Ended, Online, Offline, HostName>;
  Value value;

  // Gives a pointer into this event when it holds a V, else null. The pointer is good only while
  // the event lives and value isn't reassigned, so don't keep one taken from a temporary. V must
  // be listed in Value, or the call doesn't compile.
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  // Compares the held kind first and then its members: Connecting and Connected with the same
  // helper differ.
  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

using HostEventSender = base::UnboundedSender<HostEvent>;
using HostEventReceiver = base::Receiver<HostEvent>;

namespace session_end {
// Naming only the text, as in Ended{text}, leaves screen_gone false. Equality counts the flag too,
// so equal texts with different flags differ.
struct Ended {
  std::string text;
  // The screen that the session showed is gone for good (its X server
  // ended): nothing is left to share.
  bool screen_gone = false;
  friend bool operator==(const Ended&, const Ended&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// StoppedHere and Removed carry no text, so code that shows such an end has to supply the words.
struct StoppedHere {
  friend bool operator==(const StoppedHere&, const StoppedHere&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
}  // namespace session_end

// How one signalling conversation ended.
struct HostSessionEnd {
  using Ended = session_end::Ended;
  using Failed = session_end::Failed;
  using StoppedHere = session_end::StoppedHere;
  using Removed = session_end::Removed;
  using Value = std::variant<Ended, Failed, StoppedHere, Removed>;
  // Starts as an Ended with empty text and screen_gone false, because Ended is the first
  // alternative.
  Value value;

  // Null when the conversation ended in another way; the same lifetime rule holds as for
  // HostEvent::get.
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  friend bool operator==(const HostSessionEnd&, const HostSessionEnd&) = default;
};

// Texts of the host side.
namespace texts {
// The fallback of reason_or_session_ended. Like the other texts here, it views a string literal,
// so it stays valid for the whole run and needs no copy.
inline constexpr std::string_view kSessionEnded = "The session ended.";
inline constexpr std::string_view kStoppedSharingBye = "They stopped sharing their screen.";
inline constexpr std::string_view kDisconnectedBye = "The person at the computer ended the session.";
inline constexpr std::string_view kScreenOnlyBye = "This computer shares its screen only.";
inline constexpr std::string_view kConnectionFailed = "The connection failed.";
inline constexpr std::string_view kNoDisplayBye =
    "The other computer's screen is off and didn't wake up. If it's a laptop, its lid may be closed.";
inline constexpr std::string_view kNoMonitorBye =
    "The other computer has no monitor connected. Plug one in (an HDMI dummy plug will do); where tolvexan runs "
    "as a service on Windows 11, it adds a virtual one by itself.";
inline constexpr std::string_view kNotAllowedBye =
    "The other computer doesn't allow tolvexan to record its screen (System Settings \u2192 Privacy & Security "
    "\u2192 Screen Recording).";
inline constexpr std::string_view kCouldNotStartBye = "The other computer could not start sharing.";
inline constexpr std::string_view kScreenGoneBye =
    "The other computer's screen is gone: the person there signed out, or its display stopped.";
// Followed by the cause in brackets and a full stop.
inline constexpr std::string_view kScreenGone = "This computer's screen is gone";
inline constexpr std::string_view kDisconnected = "You disconnected them.";
inline constexpr std::string_view kDeclined = "You declined the connection.";
inline constexpr std::string_view kNoScreenAsked = "The helper asked for no screen.";
inline constexpr std::string_view kCodeExpired = "The code expired.";
inline constexpr std::string_view kServerSilent = "The server stopped answering.";
inline constexpr std::string_view kLostConnection = "Lost the connection to the server.";
inline constexpr std::string_view kStoppedSharing = "You stopped sharing.";
inline constexpr std::string_view kServerEnded = "The server ended the session.";
inline constexpr std::string_view kBusy = "busy";
}  // namespace texts

// The reason itself when there is one (an empty one stays empty), else
// "The session ended.".
std::string reason_or_session_ended(const std::optional<std::string>& reason);
// Copies both views into the Bye, so the caller's buffers needn't outlive the call. An empty
// reason goes through as it is. Both parameters have the same type, so swapped arguments still
// compile.
proto::Signal bye_with_reason(std::string_view session, std::string_view reason);

}  // namespace tolvexan::host
