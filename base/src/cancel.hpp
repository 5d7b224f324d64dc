// Cancellation tokens: cancelling a token cancels its children too, never
// its parent.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/detail/wait_list.hpp"
#include "base/runtime.hpp"

namespace tolvexan::base {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A token that is cancelled with this one (or on its own).
  CancellationToken child_token() const;
  // Completes once the token is cancelled.
  Task<void> cancelled() const;

  struct State {
    std::mutex mutex;
    detail::WaitList waiters;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
  };

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvexan::base
