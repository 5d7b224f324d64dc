/*
 * Spreads a cancel through a tree of shared states, where a parent holds its children weakly. Each
 * state's mutex guards its flag, its child list and its parked waiters, and waiters are completed
 * only after that mutex is released.
 */
#include "base/cancel.hpp"

namespace tolvexan::base {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  // A work list instead of recursion: one state is locked at a time, and a deep tree uses no extra
  // stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    auto s = std::move(pending.back());
    pending.pop_back();
    std::vector<detail::WaitList::Handler> wake;
    {
      std::lock_guard lock(s->mutex);
      // An already cancelled state has passed its children on, so a repeated cancel stops here.
      if (s->cancelled) continue;
      s->cancelled = true;
      wake = s->waiters.take_all();
      for (auto& w : s->children) {
        if (auto c = w.lock()) pending.push_back(std::move(c));
      }
      s->children.clear();
    }
    detail::complete_all(std::move(wake));
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock that adds the child: a concurrent cancel() either finds the
    // child in the list or has already set the flag copied here.
    if (state_->cancelled) {
      child->cancelled = true;
    } else {
      // Forget children that are gone, so a long-lived parent does not grow.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  return CancellationToken(child);
}

Task<void> CancellationToken::cancelled() const {
  auto s = state_;
  // The predicate runs with the mutex held, so it reads the flag directly; is_cancelled() would
  // lock again.
  co_await detail::wait_until(s, [p = s.get()] { return p->cancelled; });
}

}  // namespace tolvexan::base
