// Parked coroutines waiting for a condition that another thread makes true.
// Every primitive of the runtime kit (channels, watch, oneshot, cancellation
// tokens, join handles) is a mutex-guarded state plus one of these lists.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tolvexan::base::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList {
 public:
  // A parked completion and the executor it must run on.
  struct Handler {
    Handler() = default;
    template <typename H>
    explicit Handler(H&& h, asio::any_io_executor fallback)
        : executor(asio::get_associated_executor(h, fallback)), handler(std::forward<H>(h)) {}
    asio::any_io_executor executor;
    asio::any_completion_handler<void(error_code)> handler;
  };

  // Completes `h` later on its own executor, never inline.
  static void complete(Handler h, error_code ec) {
    auto ex = h.executor;
    asio::post(ex, [h = std::move(h.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Parks a handler; the caller holds the owner's lock. Returns its id.
  std::uint64_t park(Handler h) {
    std::uint64_t id = ++next_id_;
    entries_.emplace_back(id, std::move(h));
    return id;
  }

  // Takes a parked handler out (for cancellation); the caller holds the lock.
  // Handlers are only ever move-constructed, never move-assigned: the
  // move assignment of this Boost's any_completion_handler recurses.
  std::optional<Handler> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        std::optional<Handler> out(std::move(it->handler));
        entries_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  // Moves every parked handler out; the caller completes them after unlocking.
  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.handler));
    entries_.clear();
    return out;
  }

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Entry(std::uint64_t i, Handler&& h) : id(i), handler(std::move(h)) {}
    std::uint64_t id;
    Handler handler;
  };
  std::list<Entry> entries_;  // a list: erasing never moves the others
  std::uint64_t next_id_ = 0;
};

inline void complete_all(std::vector<WaitList::Handler> handlers) {
  for (auto& h : handlers) WaitList::complete(std::move(h), {});
}

// A wait that became ready while its coroutine was being cancelled (a select
// that another task won, an abort) ends as cancelled, so that the caller
// does not take a value that no one will see.
inline void throw_if_cancelled_meanwhile(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(make_error_code(asio::error::operation_aborted));
  }
}

// Awaits until `ready()` holds. `state` must have a `std::mutex mutex` and a
// `WaitList waiters`; whoever makes `ready()` true wakes the list. A
// cancelled wait (abort of the task, a lost select) ends with
// operation_aborted, thrown into the coroutine.
// `list` names the state's wait list to park on (default: `waiters`).
template <typename State, typename Ready>
asio::awaitable<void> wait_until(const std::shared_ptr<State>& state_ref, Ready ready,
                                 WaitList State::*list = &State::waiters) {
  std::shared_ptr<State> state = state_ref;
  auto ex = co_await asio::this_coro::executor;
  // The initiation is a named local, never a temporary inside the co_await
  // expression: GCC 12 destroys such closures twice.
  auto initiate = [state, ready, list, ex](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (ready()) {
          lock.unlock();
          WaitList::complete(WaitList::Handler(std::move(handler), ex), {});
          return;
        }
        std::uint64_t id = ((*state).*list).park(WaitList::Handler(std::move(handler), ex));
        lock.unlock();
        // The slot is touched only on the waiting coroutine's own executor.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state), id, list](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            auto h = [&] {
              std::lock_guard l(s->mutex);
              return ((*s).*list).take(id);
            }();
            if (h) WaitList::complete(std::move(*h), make_error_code(asio::error::operation_aborted));
          });
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiate),
                                                                                  asio::use_awaitable);
  throw_if_cancelled_meanwhile(co_await asio::this_coro::cancellation_state);
}

// The same with a time limit: false when `limit` passed first. The wait's
// timer is left to expire on its own; a late expiry finds nothing to do.
template <typename State, typename Ready>
asio::awaitable<bool> wait_until_for(const std::shared_ptr<State>& state_ref, Ready ready,
                                     std::chrono::steady_clock::duration limit) {
  std::shared_ptr<State> state = state_ref;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [state, ready, ex, limit](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Completions carry the code as a value so that a time-out is not thrown.
        auto wrapped = [h = std::move(handler)](error_code ec) mutable { std::move(h)(std::tuple<error_code>(ec)); };
        std::unique_lock lock(state->mutex);
        if (ready()) {
          lock.unlock();
          std::move(wrapped)(error_code{});
          return;
        }
        std::uint64_t id = state->waiters.park(WaitList::Handler(std::move(wrapped), ex));
        lock.unlock();
        std::weak_ptr<State> weak = state;
        auto expire = [weak, id](error_code code) {
          auto s = weak.lock();
          if (!s) return;
          auto h = [&] {
            std::lock_guard l(s->mutex);
            return s->waiters.take(id);
          }();
          if (h) WaitList::complete(std::move(*h), code);
        };
        auto timer = std::make_shared<asio::steady_timer>(ex, limit);
        timer->async_wait([timer, expire](error_code) { expire(make_error_code(asio::error::timed_out)); });
        if (slot.is_connected()) {
          slot.assign([expire](asio::cancellation_type) { expire(make_error_code(asio::error::operation_aborted)); });
        }
      };
  auto [ec] = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::tuple<error_code>)>(
      std::move(initiate), asio::use_awaitable);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw_if_cancelled_meanwhile(co_await asio::this_coro::cancellation_state);
  co_return !ec;
}

}  // namespace tolvexan::base::detail
