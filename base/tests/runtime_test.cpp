#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"
#include "base/signals.hpp"
#include "base/watch.hpp"

namespace tolvexan::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiveDrainsThenEndsWhenEverySenderIsGone) {
  Runtime rt(2);
  auto got = rt.block_on([]() -> Task<std::vector<int>> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      auto tx2 = tx;
      tx.send(1);
      tx2.send(2);
      // Sending from a plain thread never blocks and wakes the receiver.
      std::thread([t = std::move(tx)]() mutable { t.send(3); }).join();
    }
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  rx.close();
  auto back = tx.send("kept");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "kept");
  EXPECT_TRUE(tx.is_closed());
}

// One sender ends the channel while others still hold theirs: the receiver
// takes what was queued, then its end, and those others are refused.
TEST(Channel, OneSenderClosesItForAll) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto other = tx;
  auto [btx, brx] = bounded_channel<int>(1);
  auto got = rt.block_on([&, rx = std::move(rx)]() mutable -> Task<std::vector<int>> {
    tx.send(1);
    other.send(2);
    tx.close();
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(other.send(3).has_value());
  EXPECT_TRUE(other.is_closed());
  // A sender waiting for room is let go.
  auto waiting = btx;
  ASSERT_EQ(btx.try_send(1), BoundedSender<int>::TrySend::sent);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    btx.close();
  });
  EXPECT_FALSE(waiting.send_blocking(2));
  closer.join();
  EXPECT_EQ(brx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(brx.try_recv(), std::nullopt);
}

TEST(Channel, BoundedTrySendAndWaitingSender) {
  Runtime rt(2);
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), BoundedSender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), BoundedSender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(3), BoundedSender<int>::TrySend::full);
  auto sender = rt.spawn([](BoundedSender<int> t) -> Task<bool> { co_return co_await t.send(3); }(tx));
  EXPECT_FALSE(sender.wait_blocking_for(50ms));  // no room yet
  EXPECT_EQ(rx.recv_blocking(), 1);
  ASSERT_TRUE(sender.wait_blocking_for(5s));
  EXPECT_TRUE(*sender.join_blocking());
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), 3);
  rx.close();
  EXPECT_EQ(tx.try_send(4), BoundedSender<int>::TrySend::closed);
}

// A task that lost a select can still be waiting after the frame that owned
// its receiver or handle is gone: its wait must end safely, and with nothing.
TEST(Channel, AReceiveOrJoinOutlivesWhatItCameFrom) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto receiver = std::make_unique<Receiver<int>>(std::move(rx));
  auto receiving = rt.spawn(receiver->recv());
  EXPECT_FALSE(receiving.wait_blocking_for(50ms));  // nothing sent yet
  receiver.reset();
  ASSERT_TRUE(receiving.wait_blocking_for(5s));
  auto got = receiving.join_blocking();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(tx.send(1).has_value());  // the value comes back: nobody takes it

  auto [gate_tx, gate_rx] = oneshot<int>();
  auto worker = std::make_unique<JoinHandle<int>>(rt.spawn(
      [](OneshotReceiver<int> gate) -> Task<int> { co_return (co_await gate.recv()).value_or(-1) + 1; }(
          std::move(gate_rx))));
  auto joining = rt.spawn([](Task<Result<int>> join) -> Task<int> {
    auto r = co_await std::move(join);
    co_return r.ok() ? *r : -1;
  }(worker->join()));
  worker.reset();
  EXPECT_TRUE(std::move(gate_tx).send(41));
  auto joined = joining.join_blocking();
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, 42);
}

TEST(JoinHandle, AbortEndsAWaitingTask) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto h = rt.spawn([](Receiver<int> r) -> Task<int> {
    auto v = co_await r.recv();
    co_return v.value_or(-1);
  }(std::move(rx)));
  auto outcome = rt.block_on([](JoinHandle<int> h) -> Task<std::string> {
    auto early = co_await h.join_for(30ms);
    if (early) co_return "ended early";
    h.abort();
    auto r = co_await h.join();
    co_return r.ok() ? "ok" : r.error().to_string();
  }(h));
  EXPECT_EQ(outcome, "the task was aborted");
  EXPECT_TRUE(h.is_finished());
}

TEST(JoinHandle, JoinForReturnsTheValueInTime) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<int> {
    co_await sleep_for(5ms);
    co_return 7;
  }());
  auto r = rt.block_on(h.join_for(5s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
}

TEST(JoinHandle, ThrowingTaskReportsFailure) {
  Runtime rt(1);
  auto h = rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto r = h.join_blocking();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the task failed: boom");
}

TEST(Watch, ReceiverWakesOnlyOnChangeAndCoalesces) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  tx.send(2);
  tx.send(3);
  auto woke = rt.block_on([](WatchReceiver<int>& r) -> Task<int> {
    EXPECT_TRUE(co_await r.changed());
    co_return r.borrow_and_update();
  }(rx));
  EXPECT_EQ(woke, 3);
  EXPECT_FALSE(rx.has_changed());
  // No change: a wait for one does not complete.
  auto waiting = rt.spawn([](WatchReceiver<int> r) -> Task<bool> { co_return co_await r.changed(); }(rx));
  EXPECT_FALSE(waiting.wait_blocking_for(30ms));
  tx.send_if_modified([](int&) { return false; });
  EXPECT_FALSE(waiting.wait_blocking_for(30ms));
  tx.send(4);
  ASSERT_TRUE(waiting.wait_blocking_for(5s));
  EXPECT_TRUE(*waiting.join_blocking());
  // The sender gone: changed() is false.
  auto rx2 = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx2.changed()));
}

TEST(Oneshot, ValueOrDroppedSender) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(std::move(tx).send("yes"));
  EXPECT_EQ(rt.block_on(rx.recv()), "yes");
  auto [tx2, rx2] = oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);
}

TEST(CancellationToken, ChildrenFollowTheParentNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled());
  Runtime rt(1);
  rt.block_on(grandchild.cancelled());  // completes at once
}

TEST(Select, FirstResultWinsAndTheOtherIsCancelled) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto r = rt.block_on([](Receiver<int>& rx) -> Task<std::variant<std::optional<int>, std::monostate>> {
    co_return co_await select(rx.recv(), sleep_for(10ms));
  }(rx));
  EXPECT_EQ(r.index(), 1u);
  // The cancelled receive left nothing behind: a later value still arrives.
  tx.send(5);
  EXPECT_EQ(rt.block_on(rx.recv()), 5);
}

TEST(Select, ReadyBranchesWinInRandomOrder) {
  Runtime rt(2);
  constexpr int kRuns = 400;
  int first = rt.block_on([]() -> Task<int> {
    int wins = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto ready = []() -> Task<int> { co_return 0; };
      auto r = co_await select(ready(), ready(), ready());
      if (r.index() == 0) ++wins;
    }
    co_return wins;
  }());
  // Expected kRuns/3; the bounds are ten standard deviations wide.
  EXPECT_GT(first, kRuns / 3 - 95);
  EXPECT_LT(first, kRuns / 3 + 95);
}

// Two branches that are both ready: the winner's value is returned and the
// loser's stays where it was, however the race between them goes.
TEST(Select, TheLoserKeepsWhatItWaitedFor) {
  Runtime rt(4);
  for (int run = 0; run < 300; ++run) {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    atx.send(1);
    btx.send(2);
    auto picked = rt.block_on(select(arx.recv(), brx.recv()));
    ASSERT_EQ(arx.size() + brx.size(), 1u) << "run " << run;
    const int got = picked.index() == 0 ? *std::get<0>(picked) : *std::get<1>(picked);
    EXPECT_EQ(got, picked.index() == 0 ? 1 : 2);
    EXPECT_EQ(picked.index() == 0 ? brx.try_recv() : arx.try_recv(), picked.index() == 0 ? 2 : 1);

    // A join that loses leaves the task's result for the next join.
    auto task = rt.spawn([]() -> Task<int> { co_return 7; }());
    ASSERT_TRUE(task.wait_blocking_for(5s));
    atx.send(3);
    auto join = [](JoinHandle<int>* h) -> Task<std::optional<Result<int>>> { co_return co_await h->join(); };
    auto joined = rt.block_on(select(join(&task), arx.recv()));
    if (joined.index() == 0) {
      EXPECT_EQ(**std::get<0>(joined), 7);
      EXPECT_EQ(arx.try_recv(), 3);
    } else {
      EXPECT_EQ(std::get<1>(joined), 3);
      auto again = task.join_blocking();
      ASSERT_TRUE(again.ok()) << "run " << run << ": " << again.error().to_string();
      EXPECT_EQ(*again, 7);
    }
  }
}

TEST(Select, WithTimeout) {
  Runtime rt(1);
  EXPECT_EQ(rt.block_on(with_timeout(5s, []() -> Task<int> { co_return 3; }())), 3);
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rt.block_on(with_timeout(10ms, rx.recv())), std::nullopt);
}

TEST(Runtime, ShutdownAbandonsBlockingWorkAfterItsLimit) {
  struct Flags {
    std::atomic<bool> release{false}, started{false};
  };
  auto flags = std::make_shared<Flags>();  // outlives the test for the abandoned thread
  auto rt = std::make_unique<Runtime>(2);
  rt->spawn(spawn_blocking([flags] {
    flags->started = true;
    while (!flags->release) std::this_thread::sleep_for(1ms);
  }));
  while (!flags->started) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  rt->shutdown(100ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  flags->release = true;  // the abandoned work ends on its own later
}

// A worker that a shutdown left running (a task that keeps it in one step)
// is counted until it ends, so that the process can wait for it before its
// exit; blocking work, which may wait in a read for good, is not.
TEST(Runtime, WorkersThatAShutdownLeftRunningAreWaitedFor) {
  ASSERT_TRUE(wait_for_abandoned_threads(10s));  // what another test left
  struct Flags {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
  };
  auto flags = std::make_shared<Flags>();
  auto rt = std::make_unique<Runtime>(2);
  auto hold = [flags] {
    ++flags->started;
    while (!flags->release) std::this_thread::sleep_for(1ms);
  };
  rt->spawn([](auto hold) -> Task<void> {
    hold();  // on the worker itself
    co_return;
  }(hold));
  rt->spawn(spawn_blocking(hold));
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  rt->spawn(spawn_blocking([blocked] {
    while (!*blocked) std::this_thread::sleep_for(1ms);
  }));
  while (flags->started < 2) std::this_thread::sleep_for(1ms);
  rt->shutdown(50ms);
  EXPECT_FALSE(wait_for_abandoned_threads(50ms));
  flags->release = true;
  EXPECT_TRUE(wait_for_abandoned_threads(10s)) << "blocking work held the wait up";
  *blocked = true;
  rt.reset();
}

// At its shutdown the runtime stops its tasks; what someone else keeps of it
// (a handle, a strand in a poster, a task parked in a completion that the
// WebRTC stack holds) stays safe to use and drop afterwards.
TEST(Runtime, ShutdownStopsItsTasksAndWhatOutlivesItIsSafe) {
  auto rt = std::make_unique<Runtime>(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto waiting = rt->spawn([](Receiver<int> r) -> Task<int> { co_return (co_await r.recv()).value_or(-1); }(std::move(rx)));
  // A wait that takes no cancellation: its completion is kept outside.
  auto parked = std::make_shared<std::optional<asio::any_completion_handler<void()>>>();
  auto [parked_tx, parked_rx] = unbounded_channel<int>();  // once the completion is kept
  auto stuck = rt->spawn([](auto parked, UnboundedSender<int> told) -> Task<void> {
    auto park = [parked, told](auto handler) mutable {  // named: see wait_until
      parked->emplace(std::move(handler));
      (void)told.send(1);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
  }(parked, parked_tx));
  auto joiner = rt->spawn([](JoinHandle<void> h) -> Task<bool> { co_return (co_await h.join()).ok(); }(stuck));
  auto finished = rt->spawn([]() -> Task<int> { co_return 7; }());
  ASSERT_EQ(*finished.join_blocking(), 7);
  Executor strand = asio::make_strand(rt->executor());
  std::function<void(std::function<void()>)> poster = [strand](std::function<void()> f) { asio::post(strand, std::move(f)); };
  ASSERT_TRUE(parked_rx.recv_blocking(10s).has_value());
  EXPECT_FALSE(stuck.wait_blocking_for(20ms));
  ASSERT_TRUE(parked->has_value());
  rt->shutdown(100ms);
  rt.reset();

  auto ran = std::make_shared<bool>(false);
  poster([ran] { *ran = true; });
  EXPECT_FALSE(*ran);
  poster = nullptr;
  strand = Executor();
  parked->reset();  // the stuck task's frame goes here, after its runtime

  EXPECT_TRUE(tx.send(1).has_value());  // the receiver ended with its task
  auto outcome = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().to_string(); };
  struct Case {
    std::string name, got, expected;
  };
  const Case cases[] = {
      {"waiting", outcome(waiting.join_blocking()), "the task was aborted"},
      {"stuck", outcome(stuck.join_blocking()), "the runtime stopped before the task ended"},
      {"joiner", outcome(joiner.join_blocking()), "the task was aborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  stuck.abort();  // nothing left to abort
  EXPECT_TRUE(stuck.is_finished());
  EXPECT_EQ(*finished.join_blocking(), 7);
}

// A library's thread posts to a strand of the runtime as it likes, also
// while the runtime shuts down: what it holds a hold for is still run, the
// rest is dropped, and nothing of it meets the io_context's own shutdown.
TEST(Runtime, PostsFromOutsideMayComeWhileItShutsDown) {
  auto rt = std::make_unique<Runtime>(2);
  Executor strand = asio::make_strand(rt->executor());
  auto hold = std::make_shared<std::shared_ptr<const void>>(hold_for_outside_posts(strand));
  ASSERT_TRUE(*hold);
  EXPECT_FALSE(hold_for_outside_posts(Executor(asio::system_executor())));
  // A task that tells the outside thread once the shutdown has asked it to stop.
  auto [aborted_tx, aborted_rx] = unbounded_channel<int>();
  (void)rt->spawn([](UnboundedSender<int> told) -> Task<void> {
    struct Told {
      UnboundedSender<int> to;
      ~Told() { (void)to.send(1); }
    } told_on_exit{std::move(told)};
    co_await sleep_for(1h);
  }(aborted_tx));
  std::atomic<bool> last_ran{false};
  std::atomic<bool> stop{false};
  std::thread outside([&, rx = std::move(aborted_rx)]() mutable {
    (void)rx.recv_blocking(10s);
    // The hold goes with the last work, once that has run.
    asio::post(strand, [&, last = std::move(*hold)] { last_ran = true; });
    while (!stop) asio::post(strand, [] {});
  });
  rt->shutdown(10s);
  EXPECT_TRUE(last_ran);
  rt.reset();
  stop = true;
  outside.join();
}

TEST(Runtime, SpawnBlockingReturnsItsValue) {
  Runtime rt(1);
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 42; })), 42);
}

TEST(QuitSignals, SecondInterruptNeitherKillsNorPrints) {
  Runtime rt(2);
  auto rx = subscribe_quit_signals();
  auto before = quit_signal_count();
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (quit_signal_count() < before + 3 && std::chrono::steady_clock::now() < deadline) {
    rt.block_on(rx.changed());
  }
  EXPECT_EQ(quit_signal_count(), before + 3);
}

// A Ctrl+C that comes while the main thread waits in block_on is taken at
// once, under the sanitizers too: the wait is one that lets signals in.
TEST(QuitSignals, ReachTheThreadWaitingInBlockOn) {
  Runtime rt(2);
  auto rx = subscribe_quit_signals();
  std::thread sender;
  auto woke = rt.block_on([](WatchReceiver<std::uint64_t>& rx, std::thread& sender) -> Task<std::optional<bool>> {
    sender = std::thread([] { ::kill(::getpid(), SIGINT); });
    co_return co_await with_timeout(10s, rx.changed());
  }(rx, sender));
  sender.join();
  ASSERT_TRUE(woke.has_value()) << "the signal was held back while block_on waited";
  EXPECT_TRUE(*woke);
}

}  // namespace
}  // namespace tolvexan::base
