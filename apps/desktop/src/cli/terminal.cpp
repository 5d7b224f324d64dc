/*
 * Runs a screen share from a console. share_in_terminal creates the runtime and blocks on
 * run_terminal_share, which starts the support-code session and two forwarding tasks that merge
 * session events and Ctrl+C into one channel. A single loop reads that channel and prints what
 * happens, while the session asks for consent through a callback that reads standard input on a
 * blocking thread. When the loop ends, the session gets a short time to finish and its result
 * becomes the result of the run.
 */
#include "desktop/cli/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "desktop/cli/print_out.hpp"
#include "host/support.hpp"
#include "proto/codes.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kTerminalLog = "tolvexan::terminal";

// One prompt reads at a time.
std::mutex& stdin_lock() {
  static std::mutex m;
  return m;
}

// One line of standard input, with its line feed, up to the end of input.
// Read byte by byte from the descriptor, without the C library's stream
// lock: a prompt left waiting when the share ends must not hold the exit up.
std::string read_stdin_line() {
  // Held for the whole line, so two prompts cannot each take part of one answer.
  std::lock_guard lock(stdin_lock());
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is not the end of input, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error: what came before counts
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Markers without data, which let Ctrl+C and the end of the events travel in the same queue as the
// events themselves.
struct CtrlC {};
struct EventsClosed {};
using TerminalItem = std::variant<host::HostEvent, EventsClosed, CtrlC>;

base::Task<void> forward_events(host::HostEventReceiver events, base::UnboundedSender<TerminalItem> to) {
  while (auto event = co_await events.recv()) {
    // A send that returns true has failed because nobody receives any more, so the task ends.
    if (to.send(TerminalItem(std::move(*event)))) co_return;
  }
  // The share loop holds a sender of its own, so the channel would not close when this task ends;
  // the marker tells the loop that no more events will come.
  to.send(TerminalItem(EventsClosed{}));
}

base::Task<void> forward_ctrl_c(base::UnboundedSender<TerminalItem> to) {
  auto signals = base::subscribe_quit_signals();
  for (;;) {
    if (!co_await signals.changed()) co_return;
    signals.borrow_and_update();
    if (to.send(TerminalItem(CtrlC{}))) co_return;
  }
}

}  // namespace

std::string terminal_safe(std::string_view text) { return base::text::strip_control(text); }

bool answer_allows(std::string_view line) {
  // Input that is not valid UTF-8 counts as a refusal.
  if (!base::utf8::is_valid(line)) return false;
  std::string answer = base::text::to_ascii_lower(base::utf8::trim(line));
  // Anything else refuses, including the empty line that end of input gives. " YES\n" is trimmed
  // and lowered to "yes" and allows.
  return answer == "y" || answer == "yes";
}

bool prompt_allow_in_terminal(std::string_view label) {
  print_out(fmt::format("\n{} wants to see this screen and use the mouse and keyboard.\nAllow? [y/N] ", label));
  return answer_allows(read_stdin_line());
}

base::Task<bool> ask_consent_in_terminal(proto::Person helper) {
  // The helper's email and name are cleaned before the label is built, so the question shows no
  // control characters from them.
  proto::Person shown{terminal_safe(helper.email), terminal_safe(helper.name)};
  std::string label = proto::person_label(shown);
  // The label is captured by value, since the prompt runs on another thread.
  auto job = [label] { return prompt_allow_in_terminal(label); };
  try {
    bool allowed = co_await base::spawn_blocking(std::move(job));
    co_return allowed;
  } catch (const std::exception&) {
    co_return false;
  }
}

base::Task<Result<void>> run_terminal_share(ShareOptions options) {
  base::arm_quit_signals();
  const host::ApprovalCallback approval =
      std::make_shared<const std::function<base::Task<bool>(proto::Person)>>(ask_consent_in_terminal);
  auto events = base::unbounded_channel<host::HostEvent>();
  base::CancellationToken stop;
  host::HostConfig config = options.host_config();
  auto ex = co_await base::asio::this_coro::executor;
  auto session = base::spawn(ex, host::run_support_code_flow(std::move(config), approval, std::move(events.first), stop));
  const std::string control = options.view_only ? "" : " and control it";

  auto items = base::unbounded_channel<TerminalItem>();
  auto event_task = base::spawn(ex, forward_events(std::move(events.second), items.first));
  auto ctrl_c_task = base::spawn(ex, forward_ctrl_c(items.first));

  bool stopping = false;
  for (bool done = false; !done;) {
    auto item = co_await items.second.recv();
    if (!item) break;
    if (std::holds_alternative<CtrlC>(*item)) {
      // Further presses while stopping are ignored.
      if (stopping) continue;
      stopping = true;
      print_out("\nStopping\u2026\n");
      // Cancelling does not leave the loop: it keeps reading, so the session's closing message can
      // still be printed.
      stop.cancel();
      continue;
    }
    if (std::holds_alternative<EventsClosed>(*item)) break;
    const auto& event = std::get<host::HostEvent>(*item);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, host::HostEvent::Code>) {
            print_out("\nYour code:  " + proto::group_support_code(terminal_safe(e.code)) + "\n\n");
            print_out("Read it to the person helping you. It works once, for 5 minutes.\n");
            print_out("Waiting for them to connect\u2026 (Ctrl+C to stop)\n");
          } else if constexpr (std::is_same_v<E, host::HostEvent::ConnectRequest>) {
            // Logged but not printed, because the consent prompt already tells the person who is
            // asking.
            TVX_INFO(kTerminalLog, "{} is asking to connect", terminal_safe(e.helper.email));
          } else if constexpr (std::is_same_v<E, host::HostEvent::Connecting>) {
            print_out("Connecting to " + terminal_safe(e.helper.email) + "\u2026\n");
          } else if constexpr (std::is_same_v<E, host::HostEvent::Connected>) {
            print_out(terminal_safe(e.helper.email) + " can now see this screen" + control + ". Press Ctrl+C to stop.\n");
          } else if constexpr (std::is_same_v<E, host::HostEvent::Ended>) {
            print_out("Session over: " + terminal_safe(e.text) + "\n");
            done = true;
          }
        },
        event.value);
  }
  event_task.abort();
  ctrl_c_task.abort();

  // The session may take up to 3 seconds to wind down; after that it is aborted and the share
  // still counts as successful.
  auto joined = co_await session.join_for(std::chrono::seconds(3));
  if (!joined) {
    session.abort();
    co_return Result<void>{};
  }
  if (!joined->ok()) co_return std::move(*joined).error();  // the task itself failed
  // Two results are nested: the outer one says whether the task ran to its end, this inner one is
  // what the session flow returned.
  co_return std::move(*joined).value();
}

Result<void> share_in_terminal(ShareOptions options) {
  std::optional<base::Runtime> runtime;
  try {
    // Built inside the try so that a failure to start becomes an Error; the optional lets the
    // runtime outlive the block.
    runtime.emplace();
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code());  // as the system gave it, no context added
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Result<void> result = runtime->block_on(run_terminal_share(std::move(options)));
  runtime->shutdown(std::chrono::milliseconds(200));
  return result;
}

}  // namespace tolvexan::desktop
