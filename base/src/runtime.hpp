// The asynchronous runtime: a multi-thread io_context with a blocking pool,
// tasks as C++20 coroutines, join handles with abort and deadlines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/detail/wait_list.hpp"
#include "base/error.hpp"

namespace tolvexan::base {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

namespace detail {
struct RuntimeCore;
std::shared_ptr<RuntimeCore> core_of(const Executor& ex);
void start_blocking(std::shared_ptr<RuntimeCore> core, std::function<void()> work);
}  // namespace detail

// Outcome of a task for its join handle.
template <typename T>
struct TaskOutcome {
  std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value{};
  std::exception_ptr exception;
};

namespace detail {

// What every task's handle shares with the task and with the runtime, which
// keeps a weak list of them so that its shutdown can stop the tasks.
struct JoinStateBase {
  std::mutex mutex;
  WaitList waiters;
  std::condition_variable cv;
  bool done = false;
  bool abort_requested = false;
  bool dropped = false;  // done because the runtime stopped before the task ended
  asio::cancellation_signal signal;  // emitted on `strand` only
  Executor strand;
};

template <typename T>
struct JoinState : JoinStateBase {
  TaskOutcome<T> outcome;
};

// Adds a task to the list of the runtime that `ex` belongs to (if any).
void register_task(const Executor& ex, const std::shared_ptr<JoinStateBase>& state);

// Asks the task to stop, once: the signal is emitted on the task's strand.
inline void request_abort(const std::shared_ptr<JoinStateBase>& s) {
  {
    std::lock_guard lock(s->mutex);
    if (s->done || s->abort_requested) return;
    s->abort_requested = true;
  }
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
}

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  // Asks the task to stop: the operation it waits on ends with
  // operation_aborted, and so does every later one. The request is posted
  // to the task's strand: a task that must be gone before its owner returns
  // (or before the runtime stops) is joined after the abort.
  void abort() {
    if (state_) detail::request_abort(state_);
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits for the task. An aborted task gives "the task was aborted"; one
  // that threw gives "the task failed: {what}"; one that the runtime's
  // shutdown dropped gives "the runtime stopped before the task ended".
  // The join holds the task's state itself and never reads this handle, so
  // it may start or wake after the handle is gone.
  Task<Result<T>> join() { return join_state(state_); }

  // The same with a deadline: nothing when the task has not ended in time
  // (the task goes on).
  Task<std::optional<Result<T>>> join_for(std::chrono::steady_clock::duration limit);

  // From a thread outside the runtime.
  Result<T> join_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    lock.unlock();
    return take(state_);
  }
  bool wait_blocking_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }

 private:
  static Task<Result<T>> join_state(std::shared_ptr<detail::JoinState<T>> state) {
    co_await detail::wait_until(state, [s = state.get()] { return s->done; });
    co_return take(state);
  }
  static Task<std::optional<Result<T>>> join_state_for(std::shared_ptr<detail::JoinState<T>> state,
                                                       std::chrono::steady_clock::duration limit);

  static Result<T> take(const std::shared_ptr<detail::JoinState<T>>& state) {
    std::lock_guard lock(state->mutex);
    if (state->dropped) return Error("the runtime stopped before the task ended");
    auto& o = state->outcome;
    if (o.exception) {
      bool aborted = state->abort_requested;
      try {
        std::rethrow_exception(o.exception);
      } catch (const boost::system::system_error& e) {
        if (aborted || e.code() == asio::error::operation_aborted) return Error("the task was aborted");
        return Error(std::string("the task failed: ") + e.what());
      } catch (const std::exception& e) {
        return Error(std::string("the task failed: ") + e.what());
      } catch (...) {
        return Error("the task failed");
      }
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*o.value);
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on its own strand of `ex`.
template <typename T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  state->strand = asio::make_strand(ex);
  auto finish = [state](std::exception_ptr e, auto&&... v) {
    std::vector<detail::WaitList::Handler> handlers;
    {
      std::lock_guard lock(state->mutex);
      if (state->done) return;  // dropped by the runtime's shutdown meanwhile
      state->outcome.exception = e;
      if constexpr (!std::is_void_v<T>) {
        if (!e) state->outcome.value.emplace(std::forward<decltype(v)>(v)...);
      }
      state->done = true;
      handlers = state->waiters.take_all();
    }
    state->cv.notify_all();
    detail::complete_all(std::move(handlers));
  };
  detail::register_task(ex, state);
  asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  return JoinHandle<T>(state);
}

// Spawns on the executor of the calling coroutine.
template <typename T>
Task<JoinHandle<T>> spawn_here(Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  co_return spawn(ex, std::move(task));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t);

// Runs `f` on the runtime's blocking pool and awaits its result. If the
// awaiting task is aborted the work still runs to its end; its result is
// dropped. The runtime's shutdown waits for such work only up to its limit.
template <typename F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  struct State {
    std::mutex mutex;
    detail::WaitList waiters;
    bool done = false;
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
    std::exception_ptr exception;
  };
  auto state = std::make_shared<State>();
  auto ex = co_await asio::this_coro::executor;
  detail::start_blocking(detail::core_of(ex), [state, f = std::move(f)]() mutable {
    std::vector<detail::WaitList::Handler> handlers;
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        R r = f();
        std::lock_guard lock(state->mutex);
        state->value.emplace(std::move(r));
      }
    } catch (...) {
      e = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      state->exception = e;
      state->done = true;
      handlers = state->waiters.take_all();
    }
    detail::complete_all(std::move(handlers));
  });
  co_await detail::wait_until(state, [s = state.get()] { return s->done; });
  if (state->exception) std::rethrow_exception(state->exception);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// Held by something outside the runtime that posts to it from threads of
// its own for as long as it has something to deliver (a peer connection of
// the WebRTC stack, until its close has finished): the runtime's shutdown
// waits, within its limit and with its workers still running, until every
// one is let go, so that what comes last is still run. Empty for an
// executor of no runtime.
std::shared_ptr<const void> hold_for_outside_posts(const Executor& ex);

// Waits until every worker that a runtime's shutdown left running (see
// Runtime::shutdown) has ended, at most `limit`: false when some still run.
// A program calls it before it exits, since what the exit tears down (the
// libraries' own clean-up) must not meet such a thread. Blocking work is
// not waited for (it may be a read that never ends).
bool wait_for_abandoned_threads(std::chrono::steady_clock::duration limit);

class Runtime {
 public:
  // `workers` 0: one worker thread per processor.
  explicit Runtime(unsigned workers = 0);
  // Shuts down without a time limit for the threads: every thread, blocking
  // work included, is joined; aborted tasks get kTaskGrace to end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  // How long the destructor's shutdown waits for aborted tasks to end.
  static constexpr std::chrono::seconds kTaskGrace{2};

  template <typename T>
  JoinHandle<T> spawn(Task<T> task) {
    return base::spawn(executor(), std::move(task));
  }

  // Blocks the calling thread (never a worker) until `task` ends; rethrows
  // what it threw. T need not be default-constructible (a Result is not).
  // The thread waits on a condition variable, not a std::future: a future
  // waits in a futex of the C++ library's own, where ThreadSanitizer holds
  // back a signal (the Ctrl+C that a program waiting here must take) until
  // the wait ends.
  template <typename T>
  T block_on(Task<T> task) {
    auto state = std::make_shared<BlockOn<T>>();
    asio::co_spawn(asio::make_strand(executor()), deliver(std::move(task), state), [state](std::exception_ptr e) {
      if (e) state->finish([&] { state->outcome.exception = e; });
    });
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->outcome.exception) std::rethrow_exception(state->outcome.exception);
    if constexpr (!std::is_void_v<T>) return std::move(*state->outcome.value);
  }

  // Stops the runtime: every spawned task is aborted and gets up to `limit`
  // to end; then the workers stop, and what has not ended is dropped (its
  // handle's join says so). Before the workers stop, what posts to the
  // runtime from threads of its own gets the rest of `limit` to finish (see
  // hold_for_outside_posts). Workers and blocking work then get up to `limit`
  // of their own, after which they are abandoned. Handles, strands and executors
  // of the runtime stay safe to hold, post to and drop after it, from any
  // thread and while it stops: work posted to them from outside its workers
  // is dropped from then on. Safe to call more than once.
  void shutdown(std::chrono::steady_clock::duration limit);

 private:
  // What block_on waits for: the task's value or what it threw.
  template <typename T>
  struct BlockOn {
    std::mutex mutex;
    std::condition_variable cv;
    TaskOutcome<T> outcome;
    bool done = false;

    template <typename F>
    void finish(F&& set) {
      std::lock_guard lock(mutex);
      set();
      done = true;
      cv.notify_one();
    }
  };

  // The value goes straight into the outcome: the task's own completion
  // carries none, so it needs no default value.
  template <typename T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<BlockOn<T>> state) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish([] {});
    } else {
      auto value = co_await std::move(task);
      state->finish([&] { state->outcome.value.emplace(std::move(value)); });
    }
  }

  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace tolvexan::base

#include "base/detail/runtime_impl.hpp"
