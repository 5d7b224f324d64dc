// Random-order select: runs two or more tasks, returns the first result
// (as the variant alternative of its place) and cancels the others. The
// tasks start in a random order each time, so a task that is always ready
// cannot starve the others.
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
};

template <std::size_t I, typename V, std::size_t N, typename T>
void launch_one(const Executor& ex, std::shared_ptr<SelectState<V, N>> s, Task<T>& task) {
  auto done = [s](std::exception_ptr e, auto&&... v) {
    std::vector<WaitList::Handler> wake;
    {
      std::lock_guard lock(s->mutex);
      ++s->finished;
      if (!s->decided) {
        s->decided = true;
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
    complete_all(std::move(wake));
  };
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(s->signals[I].slot(), std::move(done)));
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
  auto ex = co_await asio::this_coro::executor;

  auto task_tuple = std::make_tuple(std::move(tasks)...);
  auto launchers = detail::make_launchers<V, N>(ex, s, task_tuple, std::index_sequence_for<Ts...>{});
  std::array<std::size_t, N> order;
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), detail::select_rng());
  for (std::size_t i : order) launchers[i]();

  auto cancel_all = [&s] {
    for (auto& sig : s->signals) sig.emit(asio::cancellation_type::all);
  };
  std::exception_ptr aborted;
  try {
    co_await detail::wait_until(s, [p = s.get()] { return p->decided; });
  } catch (...) {
    aborted = std::current_exception();
  }
  cancel_all();
  if (aborted) std::rethrow_exception(aborted);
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
