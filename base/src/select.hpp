// Random-order select: runs two or more tasks, returns the first result
// (as the variant alternative of its place) and cancels the others. The
// tasks start in a random order each time, so a task that is always ready
// cannot starve the others.
//
// No value is lost to a select: the tasks run one at a time on a strand of
// their own, the first to end cancels the others at once, and a wait of the
// runtime's primitives (a receive, a join, a watch) that is cancelled after
// it became ready ends as cancelled without taking its value. So a value that
// a losing task waited for stays where it was, for the next receive or join.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <variant>

#include "base/detail/wait_list.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base {

template <typename T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

std::mt19937& select_rng();

template <typename V, std::size_t N>
struct SelectState {
  std::mutex mutex;
  WaitList waiters;
  std::optional<V> result;
  std::exception_ptr error;
  bool decided = false;
  std::size_t finished = 0;
  std::array<asio::cancellation_signal, N> signals;
  // Touched only on the tasks' strand, as the signals are. A task is
  // cancelled only once it runs: one that starts after the decision ends
  // at once by itself.
  std::array<bool, N> started{};
  std::array<bool, N> ended{};

  // On the strand: cancels every task that is still running.
  void cancel_running() {
    for (std::size_t i = 0; i < N; ++i) {
      if (started[i] && !ended[i]) signals[i].emit(asio::cancellation_type::all);
    }
  }
};

template <std::size_t I, typename V, std::size_t N, typename T>
Task<T> run_one(std::shared_ptr<SelectState<V, N>> s, Task<T> task) {
  s->started[I] = true;
  bool late;
  {
    std::lock_guard lock(s->mutex);
    late = s->decided;
  }
  if (late) throw boost::system::system_error(make_error_code(asio::error::operation_aborted));
  co_return co_await std::move(task);
}

template <std::size_t I, typename V, std::size_t N, typename T>
void launch_one(const Executor& ex, std::shared_ptr<SelectState<V, N>> s, Task<T>& task) {
  // Runs on the tasks' strand, so no other task of this select moves
  // between a task's end and the cancellation of the rest.
  auto done = [s](std::exception_ptr e, auto&&... v) {
    std::vector<WaitList::Handler> wake;
    bool won = false;
    s->ended[I] = true;
    {
      std::lock_guard lock(s->mutex);
      ++s->finished;
      if (!s->decided) {
        s->decided = true;
        won = true;
        if (e) {
          s->error = e;
        } else if constexpr (std::is_void_v<T>) {
          s->result.emplace(std::in_place_index<I>);
        } else {
          s->result.emplace(std::in_place_index<I>, std::forward<decltype(v)>(v)...);
        }
      }
      wake = s->waiters.take_all();
    }
    if (won) s->cancel_running();
    complete_all(std::move(wake));
  };
  asio::co_spawn(ex, run_one<I>(s, std::move(task)), asio::bind_cancellation_slot(s->signals[I].slot(), std::move(done)));
}

template <typename V, std::size_t N, typename Tuple, std::size_t... I>
std::array<std::function<void()>, N> make_launchers(const Executor& ex, const std::shared_ptr<SelectState<V, N>>& s,
                                                    Tuple& tasks, std::index_sequence<I...>) {
  return {{[&ex, s, &tasks] { launch_one<I, V, N>(ex, s, std::get<I>(tasks)); }...}};
}

}  // namespace detail

template <typename... Ts>
Task<std::variant<ValueOrUnit<Ts>...>> select(Task<Ts>... tasks) {
  static_assert(sizeof...(Ts) >= 2, "select takes two or more tasks");
  constexpr std::size_t N = sizeof...(Ts);
  using V = std::variant<ValueOrUnit<Ts>...>;
  using State = detail::SelectState<V, N>;
  auto s = std::make_shared<State>();
  Executor ex = asio::make_strand(co_await asio::this_coro::executor);

  auto task_tuple = std::make_tuple(std::move(tasks)...);
  auto launchers = detail::make_launchers<V, N>(ex, s, task_tuple, std::index_sequence_for<Ts...>{});
  std::array<std::size_t, N> order;
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), detail::select_rng());
  for (std::size_t i : order) launchers[i]();

  std::exception_ptr aborted;
  try {
    co_await detail::wait_until(s, [p = s.get()] { return p->decided; });
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    // This select itself was cancelled: so are its tasks.
    asio::post(ex, [s] { s->cancel_running(); });
    std::rethrow_exception(aborted);
  }
  // The others end at their next suspension point; wait for them so that
  // nothing of this select runs on after it returns.
  co_await detail::wait_until(s, [p = s.get()] { return p->finished == N; });
  if (s->error) std::rethrow_exception(s->error);
  co_return std::move(*s->result);
}

// Runs `task` with a time limit; nothing when the limit passes first.
template <typename T>
Task<std::optional<ValueOrUnit<T>>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  auto r = co_await select(std::move(task), sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace tolvexan::base
