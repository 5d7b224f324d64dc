/*
 * Runs a remote terminal in this console over two unbounded channels. connect_and_relay looks up
 * the computer and spawns the viewer session on the runtime; the session's sink queues events,
 * which ShellRun handles on the calling thread, sending commands back. Between events the same
 * loop forwards typed input, through EscapeFilter when interactive, and checks the window size.
 * run_shell_command shuts the runtime down after the relay and then ends the process with the
 * code.
 */
#include "desktop/shell/shell.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/cli/terminal.hpp"
#include "tolvexan/os/console.hpp"
#include "viewer/session.hpp"

namespace tolvexan::desktop {

namespace {

using Clock = std::chrono::steady_clock;
namespace ev = viewer::event;

// Typed input is drained between events, so this is about the longest a keystroke waits while the
// session is silent.
constexpr std::chrono::milliseconds kEventWait{20};
constexpr std::chrono::milliseconds kSizeCheckEvery{250};
constexpr std::chrono::milliseconds kRuntimeGrace{500};
constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultRows = 24;
constexpr int kNoExitCode = 255;
constexpr std::uint8_t kEndOfTransmission = 0x04;

// The client's own texts go to standard error, each in one write.
void tell(std::string text) {
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What the session's event sink posts: its events, then, once the session
// has dropped the sink, that it is gone.
struct SinkGone {};
using ShellItem = std::variant<viewer::ViewerEvent, SinkGone>;

// The destructor posts the end marker, which is how the loop learns that the session is gone even
// when no Ended event came. A copy's destructor would post a second marker, so copying is deleted;
// the sink holds the object through a shared_ptr instead, as std::function needs a copyable
// callable.
struct EventPost {
  explicit EventPost(base::UnboundedSender<ShellItem> to) : to(std::move(to)) {}
  ~EventPost() { (void)to.send(SinkGone{}); }
  EventPost(const EventPost&) = delete;
  EventPost& operator=(const EventPost&) = delete;
  base::UnboundedSender<ShellItem> to;
};

// One run of the command after the connection was started. Whatever way
// the run leaves, the console is put back and standard output unlocked.
class ShellRun {
 public:
  ShellRun(bool interactive, viewer::ShellSize size, base::Receiver<ShellItem> events,
           base::UnboundedSender<viewer::ViewerCommand> commands)
      : interactive_(interactive), size_(size), events_(std::move(events)), commands_(std::move(commands)) {}

  ~ShellRun() {
    leave_raw_mode();
    unlock_stdout();
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  // The exit code of the process, or the error that stopped the run.
  Result<int> run() {
    // Piped input is read from the start because its next line may be needed as the PIN. An
    // interactive reader waits for ShellOpen, so that it does not compete with the hidden PIN
    // prompt for what is typed.
    if (!interactive_) input_.emplace(os::start_console_reader());
    if (interactive_) (void)os::console_resized();  // from now on window changes are counted
    last_size_check_ = Clock::now();
    ::flockfile(stdout);
    // While this is set, write_output may use the unlocked stdio calls; other threads that print
    // to stdout block until unlock_stdout.
    stdout_locked_ = true;

    while (true) {
      auto item = events_.recv_blocking(kEventWait);
      if (item) {
        if (std::holds_alternative<SinkGone>(*item)) break;
        TVX_TRY(bool finished, handle(std::get<viewer::ViewerEvent>(std::move(*item))));
        if (finished) break;
      }
      forward_input();
      check_size();
    }

    leave_raw_mode();
    unlock_stdout();
    return exit_code_.value_or(kNoExitCode);
  }

 private:
  // True when the run is over.
  Result<bool> handle(viewer::ViewerEvent event) {
    if (auto* waiting = std::get_if<ev::Waiting>(&event)) {
      tell(terminal_safe(waiting->text));
    } else if (auto* pin = std::get_if<ev::PinRequired>(&event)) {
      if (pin->error) tell(terminal_safe(*pin->error));
      TVX_TRY(auto typed, read_pin(pin->host));
      send(viewer::command::Pin{std::move(typed)});
    } else if (std::holds_alternative<ev::ShellOpen>(event)) {
      opened_ = true;
      if (interactive_) {
        TVX_TRY(auto saved, os::enter_console_raw_mode());
        raw_.emplace(std::move(saved));
        input_.emplace(os::start_console_reader());
      }
    } else if (auto* output = std::get_if<ev::ShellOutput>(&event)) {
      TVX_CHECK(write_output(output->data));
    } else if (auto* exit = std::get_if<ev::ShellExit>(&event)) {
      // The console is restored before the message, since in raw mode a line feed may not return
      // the cursor to the first column. The run goes on until Ended or SinkGone, so output that is
      // still queued gets written.
      leave_raw_mode();
      if (exit->message) tell(terminal_safe(*exit->message));
      exit_code_ = exit->code.value_or(kNoExitCode);
    } else if (auto* ended = std::get_if<ev::Ended>(&event)) {
      leave_raw_mode();
      // Once the terminal has given its exit, the reason is left out; it is shown when the session
      // ended without one.
      if (!exit_code_) tell(terminal_safe(ended->reason));
      return true;
    }
    return false;
  }

  // Asks at the console without echo, or takes the next line of piped input. In the second case
  // input_ is already set, since run() fills it before the first event. End of input is an error
  // and stops the run.
  Result<std::string> read_pin(const std::string& host) {
    if (interactive_) {
      TVX_TRY(auto line, os::read_hidden_line(fmt::format("PIN of {}: ", terminal_safe(host))));
      if (!line) return Error("no PIN given");
      return std::string(base::utf8::trim(*line));
    }
    auto line = input_->next_line();
    if (!line) return Error("no PIN given");
    const std::string_view bytes(reinterpret_cast<const char*>(line->data()), line->size());
    std::string text = base::utf8::decode_lossy(bytes);
    return std::string(base::utf8::trim(text));
  }

  Result<void> write_output(const std::vector<std::uint8_t>& bytes) {
    // A stdio failure need not set errno, so a stale value is cleared first and EIO is reported if
    // none appears.
    errno = 0;
    const std::size_t written = ::fwrite_unlocked(bytes.data(), 1, bytes.size(), stdout);
    if (written != bytes.size() || ::fflush_unlocked(stdout) != 0) {
      return Error::from_errno(errno != 0 ? errno : EIO, "writing to standard output");
    }
    return {};
  }

  void forward_input() {
    if (!opened_ || !input_) return;
    for (auto& item : input_->take_available()) {
      if (std::holds_alternative<os::ConsoleEnd>(item)) {
        if (!end_sent_) {
          // Only the first end of input sends Ctrl+D, which a remote terminal in its usual line
          // mode takes as end of file; the relay keeps running for the output that follows.
          end_sent_ = true;
          send(viewer::command::ShellInput{{kEndOfTransmission}});
        }
        continue;
      }
      auto& chunk = std::get<os::ConsoleChunk>(item);
      if (!interactive_) {
        if (!chunk.empty()) send(viewer::command::ShellInput{std::move(chunk)});
        continue;
      }
      auto filtered = filter_.filter(chunk);
      // Bytes in front of the escape go out before the disconnect: for "ls", a carriage return and
      // "~." the session gets "ls" and the carriage return, then End.
      if (!filtered.bytes.empty()) send(viewer::command::ShellInput{std::move(filtered.bytes)});
      if (filtered.disconnect) {
        leave_raw_mode();
        tell("Connection closed.");
        // End is a request; the loop itself leaves when Ended or SinkGone comes back.
        send(viewer::command::End{});
      }
    }
  }

  // While the terminal is open: a changed window reaches the session at the
  // next pass after its signal, and in any case within 250 ms.
  void check_size() {
    if (!raw_) return;
    const auto now = Clock::now();
    const bool signalled = os::console_resized();
    const auto since = now > last_size_check_ ? now - last_size_check_ : Clock::duration::zero();
    if (!signalled && since < kSizeCheckEvery) return;
    last_size_check_ = now;
    auto measured = os::console_size();
    if (!measured) return;
    if (measured->cols == size_.cols && measured->rows == size_.rows) return;
    size_ = viewer::ShellSize{measured->cols, measured->rows};
    send(viewer::command::ShellResize{size_.cols, size_.rows});
  }

  void send(viewer::ViewerCommand command) { (void)commands_.send(std::move(command)); }

  void leave_raw_mode() {
    if (!raw_) return;
    os::restore_console_mode(std::move(*raw_));
    raw_.reset();
  }

  void unlock_stdout() {
    if (!stdout_locked_) return;
    stdout_locked_ = false;
    ::funlockfile(stdout);
  }

  bool interactive_;
  viewer::ShellSize size_;
  base::Receiver<ShellItem> events_;
  base::UnboundedSender<viewer::ViewerCommand> commands_;
  std::optional<os::SavedConsoleModes> raw_;
  std::optional<os::ConsoleInput> input_;
  EscapeFilter filter_;
  bool opened_ = false;
  bool end_sent_ = false;
  bool stdout_locked_ = false;
  std::optional<int> exit_code_;  // set by the terminal's exit
  Clock::time_point last_size_check_;
};

// Lookup errors and an offline computer return before any session exists. The session is spawned
// before ShellRun starts to read, so its first events wait in the channel.
Result<int> connect_and_relay(base::Runtime& runtime, const proto::account::Saved& account, const ShellArgs& args) {
  TVX_TRY(auto devices, fetch_computers(runtime, account.server, account.token));
  TVX_TRY(const proto::Device* device, find_computer_by_name(devices, args.computer));
  if (!device->online) return Error(fmt::format("{} is offline", device->name));

  // Both ends must be terminals: with output redirected to a file the run counts as piped, with no
  // raw mode, no "~." escape and the default size of 80 by 24.
  const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  viewer::ShellSize size{kDefaultCols, kDefaultRows};
  if (interactive) {
    if (auto measured = os::console_size()) size = viewer::ShellSize{measured->cols, measured->rows};
  }

  auto [events_tx, events_rx] = base::unbounded_channel<ShellItem>();
  auto post = std::make_shared<EventPost>(std::move(events_tx));
  auto [commands_tx, commands_rx] = base::unbounded_channel<viewer::ViewerCommand>();

  viewer::ViewerSessionArgs session;
  session.server = account.server;
  session.token = account.token;
  session.target = viewer::ComputerTarget{device->id, device->name};
  session.slot = std::make_shared<viewer::DecodedFrameSlot>([] {});
  session.sink = std::make_shared<const std::function<void(viewer::ViewerEvent)>>(
      [post = std::move(post)](viewer::ViewerEvent event) { (void)post->to.send(std::move(event)); });
  session.commands = std::move(commands_rx);
  session.options.shell_size = size;
  session.options.clipboard = false;
  session.options.video = false;
  (void)runtime.spawn(viewer::run_viewer_session_task(std::move(session)));

  ShellRun run(interactive, size, std::move(events_rx), std::move(commands_tx));
  return run.run();
}

}  // namespace

// The state outlives the call. At a line start, a chunk "~" yields no bytes and sets
// tilde_pending_; if the next chunk is "x" it yields "~x", if it is "~" it yields one "~", and if
// it is "." it yields a disconnect.
EscapeFilter::Outcome EscapeFilter::filter(std::span<const std::uint8_t> chunk) {
  Outcome out;
  for (const std::uint8_t byte : chunk) {
    if (tilde_pending_) {
      tilde_pending_ = false;
      if (byte == '~') {
        out.bytes.push_back('~');
        at_line_start_ = false;
        continue;
      }
      if (byte == '.') {
        out.disconnect = true;
        return out;
      }
      // The held tilde was no escape after all, so it goes out ahead of the current byte, which is
      // then handled like any other.
      out.bytes.push_back('~');
    } else if (byte == '~' && at_line_start_) {
      tilde_pending_ = true;
      continue;
    }
    out.bytes.push_back(byte);
    at_line_start_ = byte == '\r' || byte == '\n';
  }
  return out;
}

Result<void> run_shell_command(const std::string& server, const ShellArgs& args) {
  TVX_TRY(auto account, load_account(server));
  if (!account) return not_signed_in(server);
  // The console belongs to the remote terminal: the log's progress lines
  // would land in the middle of its picture. Warnings and errors still show;
  // TOLVEXAN_LOG chooses otherwise.
  if (std::getenv(base::log::kFilterVariable) == nullptr) {
    if (auto quiet = base::log::Filter::parse("warn")) base::log::set_filter(std::move(*quiet));
  }

  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return Error(std::string("could not start the runtime: ") + e.what());
  }
  Result<int> outcome = connect_and_relay(*runtime, *account, args);
  runtime->shutdown(kRuntimeGrace);
  runtime.reset();
  // The outcome is unwrapped only after the shutdown, so that a failed run also gives the session
  // its 500 ms of grace.
  TVX_TRY(int code, std::move(outcome));
  std::fflush(stdout);
  std::fflush(stderr);
  // std::exit does not unwind the stack, which is why the runtime is reset by hand above.
  std::exit(code);
}

}  // namespace tolvexan::desktop
