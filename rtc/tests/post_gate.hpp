// The poster a test gives its peers: it posts to the test's own io_context
// until the test closes the gate. A peer's strand may still be inside a
// post when the test has already run the event it waited for (the last of
// a close's completions, say); the io_context must not go while it is.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace tolvexan::rtc::testing {

class PostGate {
 public:
  explicit PostGate(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {}
  ~PostGate() { close(); }
  PostGate(const PostGate&) = delete;
  PostGate& operator=(const PostGate&) = delete;

  // For Configuration::post.
  std::function<void(std::function<void()>)> poster() const {
    return [state = state_](std::function<void()> f) {
      std::function<void()> dropped;  // dropped outside the lock: it may post again
      std::lock_guard lock(state->mutex);
      if (state->io) {
        boost::asio::post(*state->io, std::move(f));
      } else {
        dropped = std::move(f);
      }
    };
  }

  // Posts from now on are dropped; returns once none is under way.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->io = nullptr;
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : io(&io) {}
    std::mutex mutex;
    boost::asio::io_context* io;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tolvexan::rtc::testing
