#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <shared_mutex>

namespace tolvexan::base {
namespace detail {

// The runtime's shared core. Worker threads, blocking work and every
// executor of the runtime hold it: a strand kept by someone else (a poster
// handed to the WebRTC stack, a task's handle) must never outlive the
// io_context's services, so the io_context goes with the last of them.
struct RuntimeCore {
  // The io_context with its shutdown in reach: it destroys every handler
  // still queued (and the executors they hold) while keeping the services,
  // so that what is left over can still be dropped safely.
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  };
  Context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned running_workers = 0;
  unsigned running_blocking = 0;
  bool abandoned = false;  // the shutdown left workers running
  bool outlived = false;   // the shutdown left workers running, counted in abandoned_threads()
  std::vector<std::thread> workers;
  std::vector<std::weak_ptr<JoinStateBase>> tasks;  // guarded by `mutex`
  std::size_t prune_at = 64;
  std::size_t outside_holds = 0;  // guarded by `mutex`
  // Posts from outside the workers take it shared; the shutdown takes it
  // alone to close them before the io_context's own shutdown, which must
  // not meet a post.
  std::shared_mutex outside_posts;
  bool outside_closed = false;  // guarded by `outside_posts`

  // The tasks that have not ended yet.
  std::vector<std::shared_ptr<JoinStateBase>> unfinished_tasks() {
    std::vector<std::shared_ptr<JoinStateBase>> out;
    std::lock_guard lock(mutex);
    for (auto& weak : tasks) {
      if (auto s = weak.lock()) {
        std::lock_guard task_lock(s->mutex);
        if (!s->done) out.push_back(std::move(s));
      }
    }
    return out;
  }
};

// The workers, of every runtime, that a shutdown left running and that have
// not ended yet: the process waits for them before its exit (see
// wait_for_abandoned_threads). Blocking work is not counted: it may wait
// for good in a read (a prompt on the terminal) that must not hold the exit
// up, and it runs none of the runtime's handlers.
struct AbandonedThreads {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
};

AbandonedThreads& abandoned_threads() {
  static auto* threads = new AbandonedThreads;  // never destroyed: threads may end during the exit
  return *threads;
}

void abandoned_thread_ended() {
  auto& t = abandoned_threads();
  {
    std::lock_guard lock(t.mutex);
    --t.running;
  }
  t.cv.notify_all();
}

// An executor of the runtime: the io_context's own, holding the core.
template <typename Inner>
class CoreExecutor {
 public:
  CoreExecutor(std::shared_ptr<RuntimeCore> core, Inner inner) noexcept
      : core_(std::move(core)), inner_(std::move(inner)) {}

  template <typename Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> CoreExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {core_, asio::require(inner_, p)};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> CoreExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {core_, asio::prefer(inner_, p)};
  }

  // A worker posts while the io_context runs; any other thread (a library's
  // own, the one that shuts the runtime down) posts only until the shutdown
  // closes the io_context to them, and after that its work is dropped, by
  // the caller.
  template <typename F>
  void execute(F&& f) const {
    if (inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    std::shared_lock lock(core_->outside_posts);
    if (core_->outside_closed) return;
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const CoreExecutor& a, const CoreExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const CoreExecutor& a, const CoreExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename>
  friend class CoreExecutor;
  std::shared_ptr<RuntimeCore> core_;
  Inner inner_;
};

// Lets a coroutine find the runtime it runs on from its executor.
class RuntimeLink : public asio::execution_context::service {
 public:
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& ctx) : service(ctx) {}
  std::weak_ptr<RuntimeCore> core;

 private:
  void shutdown() override {}
};

std::shared_ptr<RuntimeCore> core_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeLink>(ctx)) return nullptr;
  return asio::use_service<RuntimeLink>(ctx).core.lock();
}

void register_task(const Executor& ex, const std::shared_ptr<JoinStateBase>& state) {
  auto core = core_of(ex);
  if (!core) return;
  std::lock_guard lock(core->mutex);
  if (core->tasks.size() >= core->prune_at) {
    std::erase_if(core->tasks, [](const auto& weak) { return weak.expired(); });
    core->prune_at = std::max<std::size_t>(64, 2 * core->tasks.size());
  }
  core->tasks.push_back(state);
}

void start_blocking(std::shared_ptr<RuntimeCore> core, std::function<void()> work) {
  if (core) {
    std::lock_guard lock(core->mutex);
    ++core->running_blocking;
  }
  std::thread([core = std::move(core), work = std::move(work)]() mutable {
    work();
    work = nullptr;
    if (core) {
      {
        std::lock_guard lock(core->mutex);
        --core->running_blocking;
      }
      core->cv.notify_all();
    }
  }).detach();
}

struct OutsideHold {
  explicit OutsideHold(std::shared_ptr<RuntimeCore> c) : core(std::move(c)) {
    std::lock_guard lock(core->mutex);
    ++core->outside_holds;
  }
  ~OutsideHold() {
    {
      std::lock_guard lock(core->mutex);
      --core->outside_holds;
    }
    core->cv.notify_all();
  }
  OutsideHold(const OutsideHold&) = delete;
  OutsideHold& operator=(const OutsideHold&) = delete;
  std::shared_ptr<RuntimeCore> core;
};

}  // namespace detail

std::shared_ptr<const void> hold_for_outside_posts(const Executor& ex) {
  auto core = detail::core_of(ex);
  if (!core) return nullptr;
  return std::make_shared<const detail::OutsideHold>(std::move(core));
}

Runtime::Runtime(unsigned workers) : core_(std::make_shared<detail::RuntimeCore>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  asio::make_service<detail::RuntimeLink>(core_->context).core = core_;
  core_->guard.emplace(core_->context.get_executor());
  core_->running_workers = workers;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      core_->workers.emplace_back([core = core_]() mutable {
        core->context.run();
        bool last_abandoned, outlived;
        {
          std::lock_guard lock(core->mutex);
          last_abandoned = --core->running_workers == 0 && core->abandoned;
          outlived = core->outlived;
        }
        core->cv.notify_all();
        // The shutdown gave up on us: the last one out does what it left.
        if (last_abandoned) core->context.shutdown();
        core.reset();  // the io_context may go with it
        if (outlived) detail::abandoned_thread_ended();
      });
    }
  } catch (...) {
    // A thread that could not be started: the ones already running are
    // stopped and joined, and the failure goes to the caller unchanged.
    core_->guard.reset();
    core_->context.stop();
    for (auto& worker : core_->workers) worker.join();
    core_->workers.clear();
    throw;
  }
}

Runtime::~Runtime() { shutdown(std::chrono::steady_clock::duration::max()); }

Executor Runtime::executor() const { return detail::CoreExecutor(core_, core_->context.get_executor()); }

void Runtime::shutdown(std::chrono::steady_clock::duration limit) {
  if (!core_) return;
  auto core = std::move(core_);
  const bool forever = limit == std::chrono::steady_clock::duration::max();
  auto limit_from = [&](std::chrono::steady_clock::time_point start) {
    return forever ? std::chrono::steady_clock::time_point::max() : start + limit;
  };
  const auto start = std::chrono::steady_clock::now();

  // Every task is asked to stop while the workers still run, and its end is
  // awaited; one that ends starts no new one that is missed: the list is
  // read again until nothing is left.
  // Then what posts from outside (a peer connection that the ended tasks
  // dropped, closing) is waited for too, and what it delivers may start
  // tasks again.
  const auto tasks_deadline = forever ? start + kTaskGrace : limit_from(start);
  for (auto tasks = core->unfinished_tasks();; tasks = core->unfinished_tasks()) {
    for (auto& task : tasks) detail::request_abort(task);
    bool in_time = true;
    for (auto& task : tasks) {
      std::unique_lock lock(task->mutex);
      if (!task->cv.wait_until(lock, tasks_deadline, [&] { return task->done; })) in_time = false;
    }
    if (!in_time) break;
    {
      std::unique_lock lock(core->mutex);
      if (!core->cv.wait_until(lock, tasks_deadline, [&] { return core->outside_holds == 0; })) break;
    }
    if (tasks.empty() && core->unfinished_tasks().empty()) break;
  }
  // From here on, work posted from outside the workers is dropped: a post
  // under way ends first.
  {
    std::unique_lock lock(core->outside_posts);
    core->outside_closed = true;
  }

  // The workers get their own time to stop: a task that kept the whole
  // limit must not leave them running (abandoned) at the process's exit.
  core->guard.reset();
  core->context.stop();
  const auto deadline = limit_from(std::chrono::steady_clock::now());
  bool workers_done;
  {
    std::unique_lock lock(core->mutex);
    auto finished = [&] { return core->running_workers == 0 && core->running_blocking == 0; };
    if (forever) {
      core->cv.wait(lock, finished);
    } else {
      core->cv.wait_until(lock, deadline, finished);
    }
    workers_done = core->running_workers == 0;
    core->abandoned = !workers_done;
    if (core->abandoned) {
      core->outlived = true;
      auto& t = detail::abandoned_threads();
      std::lock_guard tally(t.mutex);
      t.running += core->running_workers;
    }
  }
  for (auto& t : core->workers) {
    if (workers_done) {
      t.join();
    } else {
      t.detach();  // abandoned: it holds the core until it ends
    }
  }
  core->workers.clear();
  // What was queued goes now, tasks still suspended with it; the io_context
  // itself goes with the last executor of it. Abandoned workers may still
  // run a handler: the last of them does this when it ends.
  if (workers_done) core->context.shutdown();

  // A task that did not end is dropped: whoever joins it learns so.
  for (auto& task : core->unfinished_tasks()) {
    std::vector<detail::WaitList::Handler> handlers;
    {
      std::lock_guard lock(task->mutex);
      if (task->done) continue;
      task->done = true;
      task->dropped = true;
      handlers = task->waiters.take_all();
    }
    task->cv.notify_all();
    detail::complete_all(std::move(handlers));
  }
}

bool wait_for_abandoned_threads(std::chrono::steady_clock::duration limit) {
  auto& t = detail::abandoned_threads();
  std::unique_lock lock(t.mutex);
  return t.cv.wait_for(lock, limit, [&] { return t.running == 0; });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tolvexan::base
