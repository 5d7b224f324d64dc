// The lines of the status pipe: `Status` from the remote-access process to a
// client, `Command` from a client to it; one compact JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/records.hpp"

namespace tolvexan::proto {

namespace state {
struct Starting { friend bool operator==(const Starting&, const Starting&) = default; };
struct Online { friend bool operator==(const Online&, const Online&) = default; };
struct Offline { friend bool operator==(const Offline&, const Offline&) = default; };
struct Connected {
  Person helper;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Paused { friend bool operator==(const Paused&, const Paused&) = default; };
}  // namespace state

// What remote access is doing; flattened into `Status` under the tag "state".
struct State {
  using Starting = state::Starting;
  using Online = state::Online;
  using Offline = state::Offline;
  using Connected = state::Connected;
  using Paused = state::Paused;
  using Value = std::variant<Starting, Online, Offline, Connected, Paused>;
  Value value;

  State() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, State>)
  State(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  std::string_view wire_name() const;
  friend bool operator==(const State&, const State&) = default;
};

struct Status {
  std::string name;
  State state;
  void serialize(json::Writer& w) const;
  static bool deserialize(json::Reader& r, Status& out);
  std::string to_json() const;
  static Result<Status> from_json(std::string_view line);
  friend bool operator==(const Status&, const Status&) = default;
};

enum class CommandKind : std::uint8_t { Disconnect, Pause, Resume, CheckUpdates };
std::string_view wire_name(CommandKind k);
// "Disconnect", "Pause", "Resume", "CheckUpdates" (for log lines)
std::string_view debug_name(CommandKind k);
void serialize(json::Writer& w, CommandKind k);
bool deserialize(json::Reader& r, CommandKind& out);
bool deserialize_content(const json::Content& c, CommandKind& out, std::string& err);

struct Command {
  CommandKind cmd = CommandKind::Disconnect;
  TVX_JSON_RECORD(Command);
};

// The longest line a reader takes (64 KiB, the line feed included); the pipe's
// server runs with more rights than its clients, so a line is never unbounded.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// "{json}\n"
std::string status_line(const Status& s);
std::string command_line(const Command& c);

// Splits a byte stream into lines. Feed it what arrives; take lines out.
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_(max_line) {}

  void feed(std::string_view bytes) { buf_.append(bytes.data(), bytes.size()); }
  // The next whole line without its LF (and a CR before it), or none while
  // incomplete. An error (a line longer than the cap, or one that is not UTF-8)
  // ends the stream: the connection is to be closed.
  Result<std::optional<std::string>> next_line();
  // At the end of the stream: the last line when it ended without a LF.
  Result<std::optional<std::string>> finish();

 private:
  Result<std::optional<std::string>> take(std::size_t end, std::size_t skip);
  std::string buf_;
  std::size_t scanned_ = 0;
  std::size_t max_;
};

}  // namespace tolvexan::proto
