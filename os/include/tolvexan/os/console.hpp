// The process's console for a program that joins it to a remote terminal:
// raw mode on the terminal of standard input and output and back, the
// window's size in columns and rows with a flag for its changes, a hidden
// prompt on the controlling terminal, and a background reader of standard
// input that hands over what it reads in chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace tolvexan::os {

// The terminal modes of standard input and standard output as they were
// before raw mode. Hand it back to restore_console_mode.
class SavedConsoleModes {
 public:
  struct Modes;
  explicit SavedConsoleModes(std::unique_ptr<Modes> modes);
  SavedConsoleModes(SavedConsoleModes&&) noexcept;
  SavedConsoleModes& operator=(SavedConsoleModes&&) noexcept;
  ~SavedConsoleModes();

  const Modes& modes() const { return *modes_; }

 private:
  std::unique_ptr<Modes> modes_;
};

// Keys one by one, unechoed, with Ctrl+C, Ctrl+Z and Ctrl+S as plain bytes
// and Enter as a carriage return; output written as it is, a line feed
// moving down without returning to the first column. Every other mode bit
// keeps its value. Fails with the system's error when standard input or
// output is not a terminal. Until the restore, the modes are also put back
// when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT.
Result<SavedConsoleModes> enter_console_raw_mode();

// Standard input's modes, then standard output's; failures are ignored.
void restore_console_mode(SavedConsoleModes saved);

struct ConsoleSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ConsoleSize&) const = default;
};

// The window of the terminal on standard output; nothing when that is no
// terminal or a dimension is zero.
std::optional<ConsoleSize> console_size();
// The same for the terminal open as `fd`.
std::optional<ConsoleSize> terminal_size(int fd);

// From the first call on, counts the SIGWINCH signals (window size changes)
// of the process; true when one came since the last call.
bool console_resized();

// Writes `prompt` to the controlling terminal and reads one line from it
// with echo off (put back afterwards, and on the signals above), then moves
// to the next line. The answer comes without its line end; nothing when the
// input ended before a line end. Fails when there is no controlling
// terminal or it cannot be read.
Result<std::optional<std::string>> read_hidden_line(std::string_view prompt);

// What the reader hands over: bytes as read (1 to 4096), or the end of
// input (also after a read error).
struct ConsoleEnd {
  bool operator==(const ConsoleEnd&) const = default;
};
using ConsoleChunk = std::vector<std::uint8_t>;
using ConsoleItem = std::variant<ConsoleChunk, ConsoleEnd>;

inline constexpr std::size_t kConsoleChunk = 4096;

// The caller's side of the reader. Used by one thread.
class ConsoleInput {
 public:
  explicit ConsoleInput(base::Receiver<ConsoleItem> items) : items_(std::move(items)) {}

  // Blocks for one line: its bytes up to and including the first line feed,
  // the rest kept for later. Nothing when the input ends first (bytes
  // without a line feed are then not returned).
  std::optional<std::vector<std::uint8_t>> next_line();

  // Never blocks: what is there now, in order: what was kept back as the
  // first chunk, every chunk that arrived, and the end at most once.
  std::vector<ConsoleItem> take_available();

  bool ended() const { return ended_; }

 private:
  base::Receiver<ConsoleItem> items_;
  std::vector<std::uint8_t> pending_;
  bool ended_ = false;
};

// The reader's body: reads `fd` in chunks of at most 4096 bytes and sends
// each; at the end of input or on a read error it sends the end and stops,
// and it stops at its first send after the receiver is gone.
void read_console_input(base::UnboundedSender<ConsoleItem> items, int fd = 0);

// Starts a thread running read_console_input on standard input and lets it
// run on its own. When no thread can be made, the input reads as ended.
ConsoleInput start_console_reader();

}  // namespace tolvexan::os
