// Out-of-line templates of runtime.hpp.
#pragma once

namespace tolvexan::base {

// Joins a task with a time limit by waiting on its shared state, which is passed by value so that
// the coroutine keeps it alive by itself.
template <typename T>
Task<std::optional<Result<T>>> JoinHandle<T>::join_for(std::chrono::steady_clock::duration limit) {
  return join_state_for(state_, limit);
}

template <typename T>
Task<std::optional<Result<T>>> JoinHandle<T>::join_state_for(std::shared_ptr<detail::JoinState<T>> state,
                                                             std::chrono::steady_clock::duration limit) {
  bool done = co_await detail::wait_until_for(state, [s = state.get()] { return s->done; }, limit);
  // On a time-out the result is not taken and stays in the state.
  if (!done) co_return std::nullopt;
  co_return take(state);
}

}  // namespace tolvexan::base
