// Out-of-line templates of runtime.hpp.
#pragma once

namespace tolvexan::base {

template <typename T>
Task<std::optional<Result<T>>> JoinHandle<T>::join_for(std::chrono::steady_clock::duration limit) {
  bool done = co_await detail::wait_until_for(state_, [s = state_.get()] { return s->done; }, limit);
  if (!done) co_return std::nullopt;
  co_return take();
}

}  // namespace tolvexan::base
