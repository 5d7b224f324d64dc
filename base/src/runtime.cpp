#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <list>

namespace tolvexan::base {
namespace detail {

// The runtime's shared core. Worker threads and blocking work hold it, so it
// outlives a shutdown that abandons them.
struct RuntimeCore {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned running_workers = 0;
  unsigned running_blocking = 0;
  bool stopped = false;
  std::vector<std::thread> workers;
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

}  // namespace detail

Runtime::Runtime(unsigned workers) : core_(std::make_shared<detail::RuntimeCore>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  asio::make_service<detail::RuntimeLink>(core_->context).core = core_;
  core_->guard.emplace(core_->context.get_executor());
  core_->running_workers = workers;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      core_->workers.emplace_back([core = core_] {
        core->context.run();
        {
          std::lock_guard lock(core->mutex);
          --core->running_workers;
        }
        core->cv.notify_all();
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

Executor Runtime::executor() const { return core_->context.get_executor(); }

void Runtime::shutdown(std::chrono::steady_clock::duration limit) {
  if (!core_) return;
  auto core = std::move(core_);
  core->guard.reset();
  core->context.stop();
  const bool forever = limit == std::chrono::steady_clock::duration::max();
  auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;
  bool all_done;
  bool workers_done;
  {
    std::unique_lock lock(core->mutex);
    auto finished = [&] { return core->running_workers == 0 && core->running_blocking == 0; };
    if (forever) {
      core->cv.wait(lock, finished);
      all_done = true;
    } else {
      all_done = core->cv.wait_until(lock, deadline, finished);
    }
    workers_done = core->running_workers == 0;
  }
  (void)all_done;
  for (auto& t : core->workers) {
    if (workers_done) {
      t.join();
    } else {
      t.detach();  // abandoned: it holds the core until it ends
    }
  }
  core->workers.clear();
  // Dropping our reference destroys the io_context, and with it every task
  // still suspended, once the abandoned threads (if any) let go.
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
