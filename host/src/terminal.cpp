/*
 * Answers a "shell" channel with a refusal. The serving loop waits for the first open request,
 * picks the reason from the setting and the PIN flag at that moment, and sends it as an Exit
 * message. The sender then drains the channel's queue for a limited time and closes it, which ends
 * the service.
 */
#include "host/terminal.hpp"

#include "base/log.hpp"

namespace tolvexan::host {
namespace {
constexpr const char* kTerminalLog = "tolvexan_host::shell";
}

// No result grants a terminal: with both arguments true the answer is still a refusal,
// kTerminalNone.
std::string terminal_refusal(bool terminal_setting, bool pin_passed) {
  if (!terminal_setting) return kTerminalOff;
  if (!pin_passed) return kTerminalBeforePin;
  return kTerminalNone;
}

base::Task<void> host_send_shell_message(std::shared_ptr<PeerChannel> channel,
                                         proto::Shell message, ShellDrain drain) {
  std::string text;
  text.reserve(128);
  text = message.to_json();
  auto sent = co_await channel->send_text(std::move(text));
  if (!sent) TVX_DEBUG(kTerminalLog, "shell send: {}", sent.error().to_string());
  const auto deadline = std::chrono::steady_clock::now() + drain.limit;
  while (true) {
    auto queued = channel->buffered_amount();
    // An error reading the queue ends the wait too. The deadline is tested before each sleep, so
    // the wait can overrun the limit by about one poll.
    if (!queued || *queued == 0 || std::chrono::steady_clock::now() >= deadline) break;
    co_await base::sleep_for(drain.poll);
  }
  auto closed = co_await channel->close();
  if (!closed) TVX_DEBUG(kTerminalLog, "closing the shell channel: {}", closed.error().to_string());
}

base::Task<void> run_host_terminal(std::shared_ptr<PeerChannel> channel,
                                   std::shared_ptr<std::atomic<bool>> pin_passed,
                                   bool terminal_setting, ShellDrain drain) {
  while (true) {
    ChannelEvent event = co_await channel->next_event();
    if (event.kind == ChannelEvent::Kind::closed) co_return;
    if (event.kind != ChannelEvent::Kind::message || event.message.binary) continue;
    auto parsed = proto::Shell::from_json(event.message.text());
    if (!parsed) {
      TVX_DEBUG(kTerminalLog, "bad shell message");
      continue;
    }
    // Binary, unreadable and other shell messages leave the channel open and the loop waiting.
    if (parsed->get<proto::Shell::Open>() == nullptr) continue;
    std::string reason = terminal_refusal(terminal_setting, pin_passed->load());
    TVX_WARN(kTerminalLog, "terminal refused: {}", reason);
    proto::Shell refusal = proto::Shell::Exit{std::nullopt, std::move(reason)};
    co_await host_send_shell_message(channel, std::move(refusal), drain);
    co_return;
  }
}

}  // namespace tolvexan::host
