// The headless viewer: every event as one JSON line on standard output, each
// standard-input line through the command parser.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "desktop/cli/connect.hpp"
#include "desktop/cli/headless.hpp"

namespace tolvexan::desktop {

namespace {

struct Ending {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;     // the Ended event was written
  bool finished = false;  // the session task is over
  std::optional<Error> failure;
};

// Waits for the session task, so that one that fails (or ends without its
// Ended event) still ends the process.
base::Task<void> watch_session(base::JoinHandle<void> session, std::shared_ptr<Ending> ending) {
  auto result = co_await session.join();
  std::lock_guard lock(ending->mutex);
  if (!result.ok()) ending->failure = std::move(result).error();
  ending->finished = true;
  ending->cv.notify_all();
}

}  // namespace

Result<void> run_headless_viewer(base::Runtime& runtime, std::string server, std::string token,
                                 viewer::ViewerSessionTarget target, viewer::ViewerSessionOptions options) {
  viewer::ViewerSessionArgs args;
  args.server = std::move(server);
  args.token = std::move(token);
  args.target = std::move(target);
  args.options = options;
  return run_headless_session(runtime, std::move(args), viewer::run_viewer_session_task);
}

Result<void> run_headless_session(base::Runtime& runtime, viewer::ViewerSessionArgs args,
                                  const HeadlessSessionTask& session) {
  auto ending = std::make_shared<Ending>();
  auto out_lock = std::make_shared<std::mutex>();
  auto sink = std::make_shared<const std::function<void(viewer::ViewerEvent)>>(
      [ending, out_lock](viewer::ViewerEvent event) {
        const bool last = std::holds_alternative<viewer::event::Ended>(event);
        {
          std::lock_guard lock(*out_lock);
          std::string line = viewer_event_to_json(event).to_json();
          line.push_back('\n');
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        }
        if (last) {
          std::lock_guard lock(ending->mutex);
          ending->ended = true;
          ending->cv.notify_all();
        }
      });

  auto [commands_tx, commands_rx] = base::unbounded_channel<viewer::ViewerCommand>();
  // Standard input is read on a thread of its own, which may stay blocked
  // in a read after the session; its sender is taken away before the
  // runtime goes. The end of input drops the last sender, which ends the
  // session as a person closing the window would.
  struct Commands {
    std::mutex mutex;
    std::optional<base::UnboundedSender<viewer::ViewerCommand>> sender;
  };
  auto commands = std::make_shared<Commands>();
  commands->sender.emplace(std::move(commands_tx));
  std::thread stdin_reader([commands] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto items = parse_headless_command(line);
      if (!items) {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        continue;
      }
      std::lock_guard lock(commands->mutex);
      if (!commands->sender) return;
      for (auto& item : *items) {
        if (commands->sender->send(std::move(item))) return;
      }
    }
    std::lock_guard lock(commands->mutex);
    commands->sender.reset();
  });
  stdin_reader.detach();

  args.slot = std::make_shared<viewer::DecodedFrameSlot>(nullptr);
  args.sink = sink;
  args.commands = std::move(commands_rx);
  auto task = runtime.spawn(session(std::move(args)));
  (void)runtime.spawn(watch_session(std::move(task), ending));

  std::optional<Error> failure;
  {
    std::unique_lock lock(ending->mutex);
    ending->cv.wait(lock, [&] { return ending->ended || ending->finished; });
    if (!ending->ended) failure = ending->failure;
    // Ended is the session's last word: give its task a moment to return,
    // so that the runtime does not stop under it and strand its frames.
    ending->cv.wait_for(lock, std::chrono::seconds(1), [&] { return ending->finished; });
  }
  {
    std::lock_guard lock(commands->mutex);
    commands->sender.reset();
  }
  runtime.shutdown(std::chrono::milliseconds(500));
  if (failure) return std::move(*failure).context("the viewer session");
  return {};
}

}  // namespace tolvexan::desktop
