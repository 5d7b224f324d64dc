/*
 * Switches the terminal into raw mode and back, asks for a line without echo, reports the window
 * size and its changes, and feeds standard input to a consumer through a channel. Each mode change
 * first records the original mode in a global slot, so that a handler for the ending signals can
 * put it back. A detached thread reads standard input in chunks and sends them to ConsoleInput,
 * which gives them out as lines or as whatever has arrived. Bytes left over from reading lines
 * stay in its buffer and come out first when the caller changes to the other way.
 */
#include "tolvexan/os/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvexan::os {

struct SavedConsoleModes::Modes {
  termios input{};
  termios output{};
};

SavedConsoleModes::SavedConsoleModes(std::unique_ptr<Modes> modes) : modes_(std::move(modes)) {}
// The moves and the destructor are defaulted here, where Modes is complete, because deleting
// through a unique_ptr needs the full type.
SavedConsoleModes::SavedConsoleModes(SavedConsoleModes&&) noexcept = default;
SavedConsoleModes& SavedConsoleModes::operator=(SavedConsoleModes&&) noexcept = default;
SavedConsoleModes::~SavedConsoleModes() = default;

namespace {

// Terminal modes to put back when a signal ends the process while they are
// changed. A slot is armed (fd set) only while its mode is complete.
struct RestoreSlot {
  // -1 means there is nothing to put back. The handler looks at this before it touches mode, so
  // the store that sets it also publishes mode.
  std::atomic<int> fd{-1};
  termios mode{};
};
// The hidden prompt has a slot of its own, so it does not overwrite what raw mode saved.
enum SlotIndex : std::size_t { kStdinSlot, kStdoutSlot, kPromptSlot, kSlotCount };
std::array<RestoreSlot, kSlotCount> g_slots;

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Runs parallel to kEndingSignals: entry i is what was set up for signal i before on_ending_signal
// replaced it.
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

// Runs inside a signal handler, so it keeps to atomic loads and tcsetattr, which POSIX allows
// there.
void restore_slots() noexcept {
  for (auto& slot : g_slots) {
    const int fd = slot.fd.load(std::memory_order_acquire);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &slot.mode);
  }
}

// Puts the terminals back, then does what was set up for the signal before:
// the default action ends the process as it would have.
extern "C" void on_ending_signal(int sig, siginfo_t* info, void* context) {
  // The interrupted code may be about to read errno after a failed call, so the handler must leave
  // it as it was.
  const int saved_errno = errno;
  restore_slots();
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] != sig) continue;
    const struct sigaction& previous = g_previous[i];
    // The flag tells which of the two handler members was set; they may share storage, so the
    // other must not be read.
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);  // delivered once this handler returns
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
      previous.sa_handler(sig);
    }
  }
  errno = saved_errno;
}

// Must run only once: a second pass would save on_ending_signal as its own predecessor, and the
// handler would then call itself.
void install_ending_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_ending_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kEndingSignals[i], &sa, &g_previous[i]);
    }
  });
}

// Called before the terminal is changed, so that a signal arriving between the two steps still
// finds the old mode.
void arm(SlotIndex index, int fd, const termios& mode) {
  install_ending_handlers();
  auto& slot = g_slots[index];
  // Disarms first, so a signal that lands while mode is being copied skips the slot instead of
  // applying half a mode.
  slot.fd.store(-1, std::memory_order_release);
  slot.mode = mode;
  slot.fd.store(fd, std::memory_order_release);
}

void disarm(SlotIndex index) { g_slots[index].fd.store(-1, std::memory_order_release); }

// A running count rather than a flag: the handler only adds, and console_resized compares it with
// the last count it saw.
std::atomic<std::uint64_t> g_resizes{0};

extern "C" void on_window_change(int) { g_resizes.fetch_add(1, std::memory_order_relaxed); }

// One write may take only part of the text: if 4 of 10 bytes go out, the loop goes on with the
// other 6. On a failed write errno is left for the caller.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<SavedConsoleModes> enter_console_raw_mode() {
  auto saved = std::make_unique<SavedConsoleModes::Modes>();
  // Both modes are read before anything changes, so if either stream is not a terminal the call
  // fails with nothing to undo.
  if (::tcgetattr(STDIN_FILENO, &saved->input) != 0) return Error::from_errno(errno, "standard input");
  if (::tcgetattr(STDOUT_FILENO, &saved->output) != 0) return Error::from_errno(errno, "standard output");

  termios input = saved->input;
  input.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY);
  // Without ISIG, Ctrl+C arrives as a byte instead of raising SIGINT; without ICANON, bytes arrive
  // before Enter is pressed.
  input.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  // A read waits for at least one byte and has no time limit.
  input.c_cc[VMIN] = 1;
  input.c_cc[VTIME] = 0;
  arm(kStdinSlot, STDIN_FILENO, saved->input);
  arm(kStdoutSlot, STDOUT_FILENO, saved->output);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &input) != 0) {
    const int err = errno;
    disarm(kStdinSlot);
    disarm(kStdoutSlot);
    return Error::from_errno(err, "standard input");
  }

  // Read again: both are often the same terminal, whose input side has just
  // changed.
  termios output{};
  int err = 0;
  if (::tcgetattr(STDOUT_FILENO, &output) != 0) {
    err = errno;
  } else {
    // Without OPOST a newline is no longer turned into carriage return and newline, so the
    // program's output must send both.
    output.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(STDOUT_FILENO, TCSANOW, &output) != 0) err = errno;
  }
  // Output failed after input had already become raw, so input is put back too: the caller gets
  // both changes or neither.
  if (err != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved->input);
    disarm(kStdinSlot);
    disarm(kStdoutSlot);
    return Error::from_errno(err, "standard output");
  }
  return SavedConsoleModes(std::move(saved));
}

void restore_console_mode(SavedConsoleModes saved) {
  const auto& modes = saved.modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes.input);
  ::tcsetattr(STDOUT_FILENO, TCSANOW, &modes.output);
  // Disarmed only after both modes are back, so a signal before this point still restores them.
  disarm(kStdinSlot);
  disarm(kStdoutSlot);
}

std::optional<ConsoleSize> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  // A terminal that does not know its size can report zeros, which counts as no size rather than
  // an empty window.
  if (ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return ConsoleSize{ws.ws_col, ws.ws_row};
}

std::optional<ConsoleSize> console_size() { return terminal_size(STDOUT_FILENO); }

// Tells whether the window changed since the last call. With seen at 1 and the count at 3 it
// returns true once, then false until the next change. The memory is shared by the whole process,
// so one caller uses up the news for the others, and changes before the first call, which installs
// the handler, are not counted.
bool console_resized() {
  static std::once_flag once;
  static std::uint64_t seen = 0;
  static std::mutex mutex;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_window_change;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
  std::lock_guard lock(mutex);
  const std::uint64_t now = g_resizes.load(std::memory_order_relaxed);
  const bool changed = now != seen;
  seen = now;
  return changed;
}

// Talks to the controlling terminal itself, so it works while the standard streams are redirected.
// Ctrl+D on an empty line gives an empty optional; Enter alone gives an empty string.
Result<std::optional<std::string>> read_hidden_line(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "the console");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  termios old{};
  const bool have_modes = ::tcgetattr(fd, &old) == 0;
  if (have_modes) {
    termios hidden = old;
    // ICANON and ISIG are left as they were, so the terminal's own line editing and Ctrl+C go on
    // working at the prompt.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    arm(kPromptSlot, fd, old);
    // What was typed before the prompt is not taken for the answer.
    ::tcsetattr(fd, TCSAFLUSH, &hidden);
  }
  auto put_back = [&] {
    if (!have_modes) return;
    ::tcsetattr(fd, TCSANOW, &old);
    disarm(kPromptSlot);
  };
  if (!write_all(fd, prompt)) {
    // Saved before put_back, whose tcsetattr may change errno.
    const int err = errno;
    put_back();
    return Error::from_errno(err, "the console");
  }

  std::string line;
  bool ended = false;
  for (;;) {
    // The wait is in poll, not read: ThreadSanitizer holds a signal back
    // while a thread waits in read, and a Ctrl+C at the prompt must end
    // the program there too.
    pollfd ready{fd, POLLIN, 0};
    // Errors other than EINTR fall through to the read below, which reports them.
    if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      put_back();
      return Error::from_errno(err, "the console");
    }
    if (n == 0) {
      // Ctrl+D: on an empty line the input has ended; after some text it
      // only hands that text over.
      if (line.empty()) {
        ended = true;
        break;
      }
      continue;
    }
    if (c == '\n' || c == '\r') break;
    line.push_back(c);
  }
  // With echo off the user's Enter did not move the cursor, so a newline is written once the mode
  // is back.
  put_back();
  (void)write_all(fd, "\n");
  if (ended) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(line));
}

// Returns a line with its newline. With "ab\ncd" pending it returns "ab\n" and keeps "cd", which
// the next chunk continues.
std::optional<std::vector<std::uint8_t>> ConsoleInput::next_line() {
  for (;;) {
    auto lf = std::find(pending_.begin(), pending_.end(), std::uint8_t{'\n'});
    if (lf != pending_.end()) {
      std::vector<std::uint8_t> line(pending_.begin(), lf + 1);
      pending_.erase(pending_.begin(), lf + 1);
      return line;
    }
    if (ended_) return std::nullopt;
    auto item = items_.recv_blocking();
    // A closed channel counts as the end just as ConsoleEnd does, and ended_ keeps later calls
    // from waiting on it again.
    if (!item || std::holds_alternative<ConsoleEnd>(*item)) {
      ended_ = true;
      return std::nullopt;
    }
    const auto& chunk = std::get<ConsoleChunk>(*item);
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  }
}

// Never waits for input. Bytes left by next_line go first, because they arrived before anything
// still in the channel.
std::vector<ConsoleItem> ConsoleInput::take_available() {
  std::vector<ConsoleItem> out;
  if (!pending_.empty()) {
    out.emplace_back(std::move(pending_));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    pending_.clear();
  }
  while (!ended_) {
    auto item = items_.try_recv();
    if (!item) break;
    if (std::holds_alternative<ConsoleEnd>(*item)) {
      ended_ = true;
      out.emplace_back(ConsoleEnd{});
      break;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

void read_console_input(base::UnboundedSender<ConsoleItem> items, int fd) {
  std::vector<std::uint8_t> buffer(kConsoleChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error look the same to the consumer: both arrive as ConsoleEnd.
    if (n <= 0) {
      (void)items.send(ConsoleEnd{});
      return;
    }
    ConsoleChunk chunk(buffer.begin(), buffer.begin() + n);
    if (items.send(std::move(chunk))) return;
  }
}

ConsoleInput start_console_reader() {
  auto [sender, receiver] = base::unbounded_channel<ConsoleItem>();
  // The thread's arguments take the first sender. If the thread cannot start, this copy still
  // reports the end, so next_line does not wait for a reader that never ran.
  auto spare = sender;
  try {
    std::thread(read_console_input, std::move(sender), STDIN_FILENO).detach();
  } catch (const std::system_error&) {
    (void)spare.send(ConsoleEnd{});
  }
  return ConsoleInput(std::move(receiver));
}

}  // namespace tolvexan::os
