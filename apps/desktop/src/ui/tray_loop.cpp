/*
 * Runs the thread that owns the tray icon. Any thread posts TrayEvents into a mutex-guarded queue,
 * whose eventfd wakes the loop from its poll; the loop then hands the events one at a time to
 * tray_loop_on_event, which updates the tray, sends commands or cancels the run. Cancelling does
 * not end the loop: only a Stop event sets `exit`, so the run can wind down and report its result
 * first. run_tray_loop ties the loop to the runtime on which the tasks live.
 */
#include "desktop/ui/tray_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.hpp"

namespace tolvexan::desktop::ui {

namespace {
constexpr const char* kTrayAgentTarget = "tolvexan::ui::tray_agent";
}  // namespace

// Owns the eventfd and closes it when the last shared_ptr goes, so a proxy held by another thread
// can still write to it after the loop object is gone.
class TrayLoopQueue {
 public:
  explicit TrayLoopQueue(int fd) : fd_(fd) {}
  ~TrayLoopQueue() { ::close(fd_); }
  TrayLoopQueue(const TrayLoopQueue&) = delete;
  TrayLoopQueue& operator=(const TrayLoopQueue&) = delete;

  // The event is queued before the eventfd is written, so a woken loop finds it. A write that
  // fails because the counter is full needs no retry: the descriptor is readable already.
  void post(TrayEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  std::optional<TrayEvent> take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    TrayEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // One read resets the eventfd's counter, however many posts raised it: three posts are cleared
  // by a single read. As the descriptor is non-blocking, a read with nothing pending returns at
  // once.
  void drain_wakeups() {
    std::uint64_t n = 0;
    (void)::read(fd_, &n, sizeof n);
  }
  // Dropping the queued events here also frees what they hold, even while proxies keep the queue
  // itself alive.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<TrayEvent> events_;
  bool closed_ = false;
};

TrayEventLoop::TrayEventLoop(std::shared_ptr<TrayLoopQueue> queue) : queue_(std::move(queue)) {}
TrayEventLoop::TrayEventLoop(TrayEventLoop&&) noexcept = default;
TrayEventLoop& TrayEventLoop::operator=(TrayEventLoop&&) noexcept = default;
TrayEventLoop::~TrayEventLoop() {
  // A moved-from loop has no queue and must not close the one it gave away.
  if (queue_) queue_->close();
}

Result<TrayEventLoop> TrayEventLoop::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(std::string("the tray's event loop: ") + std::strerror(errno));
  return TrayEventLoop(std::make_shared<TrayLoopQueue>(fd));
}

std::shared_ptr<TrayLoopQueue> TrayEventLoop::proxy() const { return queue_; }

// Wakeups are drained before the queue is emptied, so an event posted in between leaves the
// descriptor readable and costs at most an extra turn; the other order could lose a wakeup.
Result<void> TrayEventLoop::run(os::TrayIcon& icon, const Handler& handler) {
  bool exit = false;
  bool icon_gone = false;
  while (!exit) {
    if (!icon_gone) icon.dispatch();
    while (!exit) {
      auto event = queue_->take();
      if (!event) break;
      handler(std::move(*event), exit);
    }
    if (exit) break;
    // The handlers may have changed the icon since the first dispatch. Anything posted during this
    // one has written to the eventfd, so the poll below returns immediately.
    if (!icon_gone) icon.dispatch();
    pollfd fds[2] = {{queue_->fd(), POLLIN, 0}, {icon.wait_handle(), POLLIN, 0}};
    // Once the icon is gone only the first descriptor is polled; a hung-up one would be reported
    // each time and keep the loop spinning. After EINTR both revents are still zero and the loop
    // just goes round.
    const int n = ::poll(fds, icon_gone ? 1 : 2, -1);
    if (n < 0 && errno != EINTR) return Error(std::string("the tray's event loop: ") + std::strerror(errno));
    if (!icon_gone && (fds[1].revents & (POLLHUP | POLLERR))) {
      TVX_INFO(kTrayAgentTarget, "tray icon: the X server went away");
      icon_gone = true;
      handler(TrayEvent{TrayEvent::IconGone{}}, exit);
    }
    if (fds[0].revents & POLLIN) queue_->drain_wakeups();
  }
  return {};
}

// The proxy is copied under the slot's lock and used after it, so the slot's lock is never held
// together with the queue's.
void post_to_event_loop(const TrayProxyCell& cell, TrayEvent event) {
  std::shared_ptr<TrayLoopQueue> proxy;
  {
    std::lock_guard lock(cell->mutex);
    proxy = cell->proxy;
  }
  if (proxy) proxy->post(std::move(event));
}

void tray_loop_on_event(TrayLoopState& state, TrayEvent event, bool& exit) {
  auto print = [&state](std::string_view text) {
    if (state.print) state.print(text);
  };
  if (auto* host_event = std::get_if<TrayEvent::Host>(&event.value)) {
    apply_agent_event_to_tray(state.tray, host_event->event);
  } else if (auto* service = std::get_if<TrayEvent::Service>(&event.value)) {
    if (!service->status) {
      show_tray_state(state.tray, proto::State::Starting{});
    } else {
      set_tray_computer_name(state.tray, service->status->name);
      show_tray_state(state.tray, service->status->state);
    }
  } else if (auto* menu = std::get_if<TrayEvent::Menu>(&event.value)) {
    TVX_INFO(kTrayAgentTarget, "tray menu choice={}", action_name(menu->action));
    switch (menu->action) {
      case TrayMenuAction::Disconnect:
        // `commands` takes precedence over `disconnect`; with neither set the click has no effect.
        if (state.commands) {
          (void)state.commands->send(proto::CommandKind::Disconnect);
        } else if (state.disconnect) {
          (void)state.disconnect->send(base::Unit{});
        }
        break;
      case TrayMenuAction::Share: state.open_window(state.server, false); break;
      case TrayMenuAction::Settings: state.open_window(state.server, true); break;
      case TrayMenuAction::ToggleStartAtLogin: toggle_start_at_login_item(state.tray); break;
      case TrayMenuAction::Stop:
        print("Stopped from the tray icon.\n");
        state.cancel.cancel();
        break;
      case TrayMenuAction::TogglePause:
        if (state.commands) {
          // The direction comes from the state the tray holds at the click: Paused sends Resume,
          // any other state sends Pause.
          const bool paused = state.tray.state.get<proto::State::Paused>() != nullptr;
          (void)state.commands->send(paused ? proto::CommandKind::Resume : proto::CommandKind::Pause);
        }
        break;
    }
  } else if (auto* stop = std::get_if<TrayEvent::Stop>(&event.value)) {
    if (stop->outcome) {
      state.outcome = Result<void>(std::move(*stop->outcome));
    } else {
      state.outcome = Result<void>();
    }
    exit = true;
  } else if (std::get_if<TrayEvent::Quit>(&event.value)) {
    print("Stopping\u2026\n");
    state.cancel.cancel();
  } else if (std::get_if<TrayEvent::IconGone>(&event.value)) {
    // The desktop session is over. A run of its screen hears it from the
    // capture and tells the helper; the others stop here.
    if (!state.ends_with_the_screen) state.cancel.cancel();
  }
}

Result<void> run_tray_loop(TrayEventLoop& loop, TrayLoopState& state,
                           const std::function<void(base::Runtime&)>& start) {
  Result<void> ran;
  {
    base::Runtime runtime;
    start(runtime);
    ran = loop.run(state.tray.icon,
                   [&state](TrayEvent event, bool& exit) { tray_loop_on_event(state, std::move(event), exit); });
    // When the loop itself fails, no Stop event can be handled any more, so the tasks are told to
    // end here before the shutdown waits for them.
    if (!ran.ok()) state.cancel.cancel();
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  // The handler is process-wide and would outlive this loop, so it is cleared once the loop has
  // ended.
  os::set_menu_event_handler({});
  return ran;
}

}  // namespace tolvexan::desktop::ui
