/*
 * Walks one coroutine through offer, answer, channel opening, a text send and the close between
 * two in-process peers, then checks what the remote channel's handler logged. The coroutine and
 * the test body share two locals: a step that fails stores its error text in failure and returns,
 * and the last step sets finished. The body waits in run_until for either, so a failed step ends
 * the wait with its reason.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "peer_pair.hpp"
#include "rtc_impl/awaitable.hpp"

namespace tolvexan::rtc {
namespace {

namespace asio = boost::asio;

// A task negotiates, opens a channel, awaits a send and awaits the close,
// resuming on its own executor each time.
TEST(Awaitable, TaskNegotiatesSendsAndAwaitsTheClose) {
  testing::PeerPair pair;
  ASSERT_TRUE(pair.create());
  auto remote_log = std::make_shared<testing::ChannelLog>();
  pair.b->on_channel = [&](std::shared_ptr<DataChannel> ch) { ch->set_handler(remote_log); };
  bool finished = false;
  // Errors go out through this string because the fatal ASSERT macros expand to a plain return,
  // which a coroutine does not allow.
  std::string failure;
  // The closure has to stay a named local: the coroutine frame reaches the captured references
  // through it, so it must outlive the coroutine.
  auto task = [&]() -> asio::awaitable<void> {
    auto& a = *pair.a->pc;
    auto& b = *pair.b->pc;
    // Created before the offer, so that the offer has a data channel to describe.
    auto channel = co_await async_create_data_channel(a, "control");
    if (!channel) {
      failure = channel.error().to_string();
      co_return;
    }
    auto offer = co_await async_create_offer(a);
    if (!offer) {
      failure = offer.error().to_string();
      co_return;
    }
    if (auto r = co_await async_set_local_description(a, *offer); !r) {
      failure = r.error().to_string();
      co_return;
    }
    if (auto r = co_await async_set_remote_description(b, *offer); !r) {
      failure = r.error().to_string();
      co_return;
    }
    pair.b->remote_done();
    auto answer = co_await async_create_answer(b);
    if (!answer) {
      failure = answer.error().to_string();
      co_return;
    }
    if (auto r = co_await async_set_local_description(b, *answer); !r) {
      failure = r.error().to_string();
      co_return;
    }
    if (auto r = co_await async_set_remote_description(a, *answer); !r) {
      failure = r.error().to_string();
      co_return;
    }
    pair.a->remote_done();
    // The awaited timer gives the executor back between looks; a bare loop would hold its thread.
    while (!(*channel)->is_open()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto sent = co_await async_send_text(**channel, "{\"t\":\"request_keyframe\"}");
    if (!sent) {
      failure = sent.error().to_string();
      co_return;
    }
    co_await async_close(a);
    finished = true;
  };
  asio::co_spawn(pair.io, task(), asio::detached);
  ASSERT_TRUE(pair.run_until([&] { return finished || !failure.empty(); })) << failure;
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(pair.a->pc->state(), PeerConnectionState::closed);
  // The close has to travel to the other peer first, so the log is read once it shows closed.
  ASSERT_TRUE(pair.run_until([&] { return remote_log->closed; }));
  ASSERT_FALSE(remote_log->messages.empty());
  EXPECT_EQ(remote_log->messages[0].text(), "{\"t\":\"request_keyframe\"}");
  ASSERT_TRUE(pair.close_both());
}

}  // namespace
}  // namespace tolvexan::rtc
