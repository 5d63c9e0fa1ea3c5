#include "orbilune_core/channel.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orbilune_core::Notify;
using orbilune_core::Receiver;
using orbilune_core::Sender;
using orbilune_core::oneshot;
using orbilune_core::unbounded_channel;

namespace {

// Runs `f` on an io_context driven by `threads` threads until it finishes.
template <class F>
void run_coro(F f, int threads = 1) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, f(), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(ChannelTest, BlockingReceiveInOrderThenClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  auto tx2 = tx;
  { auto drop = std::move(tx); }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);  // a sender is still alive: time-out
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx.recv(), std::nullopt);  // closed and empty
}

TEST(ChannelTest, TimedReceiveTellsTimeOutFromClosed) {
  using orbilune_core::RecvError;
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(7));
  auto got = rx.recv_timeout(10ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  auto waited = rx.recv_timeout(10ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), RecvError::timeout);

  // An item queued before the last sender went is still delivered, then the
  // closed channel answers at once however long the wait asks for
  // (an hour-long wait that blocked would time the test out).
  EXPECT_TRUE(tx.send(8));
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(10ms).value_or(0), 8);
  for (int i = 0; i < 1000; ++i) {
    auto closed = rx.recv_timeout(1h);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), RecvError::closed);
  }

  Receiver<int> unconnected;
  EXPECT_EQ(unconnected.recv_timeout(1h).error(), RecvError::closed);
}

// A batch takes what is queued, in order and up to its limit, and leaves the
// rest; it waits only for the first item, and tells time-out from closed.
TEST(ChannelTest, BatchReceiveTakesQueuedItemsInOrder) {
  using orbilune_core::RecvError;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 10ms).error(), RecvError::timeout);
  for (int i = 1; i <= 6; ++i) tx.send(i);
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 1h).value_or(0), 4u);
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 1h).value_or(0), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  std::thread late([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 1h).value_or(0), 1u) << "the first item ends the wait";
  late.join();
  EXPECT_EQ(got.back(), 7);
  tx.send(8);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 1h).value_or(0), 1u) << "queued before the close";
  EXPECT_EQ(rx.recv_batch_timeout(got, 4, 1h).error(), RecvError::closed);
  EXPECT_EQ(got.size(), 8u);
}

TEST(ChannelTest, TimedReceiveWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  std::thread dropper([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    { auto drop = std::move(t); }
  });
  auto r = rx.recv_timeout(1h);
  dropper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), orbilune_core::RecvError::closed);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(item));
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
  Sender<int> unconnected;
  EXPECT_FALSE(unconnected.send(1));
  EXPECT_TRUE(unconnected.is_closed());
}

TEST(ChannelTest, BlockingReceiveWakesOnSendFromAnotherThread) {
  auto [tx, rx] = unbounded_channel<std::string>();
  std::thread t([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    tx.send("hello");
  });
  EXPECT_EQ(rx.recv(), "hello");
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, AsyncReceiveDeliversItemsAndClose) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  run_coro([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.async_recv()) got.push_back(*v);
  });
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, ManyProducersOneAsyncConsumerOnAThreadPool) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx, p] {
      for (int i = 0; i < kEach; ++i) tx.send(p * kEach + i);
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(kProducers, -1);
  int count = 0;
  run_coro(
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.async_recv()) {
          int p = *v / kEach;
          EXPECT_GT(*v, last[p]);  // each producer's items stay in order
          last[p] = *v;
          ++count;
        }
      },
      3);
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
}

TEST(ChannelTest, CancelledReceiveLeavesTheItemQueued) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = unbounded_channel<int>();
  run_coro([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (rx.async_recv() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the timer won
    tx.send(42);
    auto v = co_await rx.async_recv();
    EXPECT_EQ(v, 42);
  });
}

// The race the cancellation safety exists for: an item arrives from another
// thread just as the timer cancels the receive. Every item must be received
// exactly once, whichever side wins each round.
TEST(ChannelTest, CancellationRacingAnArrivingItemLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 400;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> go{false};
  std::atomic<int> timeouts{0};
  std::thread producer([&, tx = std::move(tx)] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(50 + (i % 7) * 30));
      // Now and then hold back until the timer side has won a round, so the
      // race is surely exercised however slow the build is.
      if (i % 25 == 24) {
        const int seen = timeouts.load();
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (timeouts.load() == seen && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::vector<int> got;
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    go = true;
    while (got.size() < static_cast<std::size_t>(kItems)) {
      asio::steady_timer t(ex, std::chrono::microseconds(40 + (got.size() % 5) * 25));
      auto r = co_await (rx.async_recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) break;
        got.push_back(*v);
      } else {
        ++timeouts;
      }
    }
  });
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_GT(timeouts, 0);  // the race was actually exercised
}

// Per-operation cancellation through a cancellation slot: the wait ends with
// operation_aborted and the item sent afterwards is still there.
TEST(ChannelTest, SlotCancellationAbortsTheWait) {
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context ioc;
  asio::cancellation_signal sig;
  std::error_code got_ec;
  bool done = false;
  rx.async_receive(asio::bind_cancellation_slot(
      sig.slot(), asio::bind_executor(ioc, [&](std::error_code ec, std::optional<int> v) {
        got_ec = ec;
        EXPECT_FALSE(v);
        done = true;
      })));
  asio::post(ioc, [&] { sig.emit(asio::cancellation_type::terminal); });
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  tx.send(5);
  EXPECT_EQ(rx.try_recv(), 5);
}

// The same moment, made deterministic: the item has already woken the wait
// (its completion is queued) when the cancellation comes. The wait still ends
// cancelled, and the item stays for the next receive.
TEST(ChannelTest, CancellationAfterTheWakeKeepsTheItem) {
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context ioc;
  asio::cancellation_signal sig;
  std::error_code got_ec;
  std::optional<int> got;
  rx.async_receive(asio::bind_cancellation_slot(
      sig.slot(), asio::bind_executor(ioc, [&](std::error_code ec, std::optional<int> v) {
        got_ec = ec;
        got = v;
      })));
  tx.send(7);                                 // wakes the wait: completion posted
  sig.emit(asio::cancellation_type::terminal);  // before it runs
  ioc.run();
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(ChannelTest, CompletesThroughTheHandlersExecutor) {
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  bool on_strand = false;
  rx.async_receive(asio::bind_executor(strand, [&](std::error_code, std::optional<int>) {
    on_strand = strand.running_in_this_thread();
  }));
  std::thread t([tx = std::move(tx)] { tx.send(1); });
  ioc.run();
  t.join();
  EXPECT_TRUE(on_strand);
}

TEST(ChannelTest, PendingWaitIsAbandonedWithItsContext) {
  auto [tx, rx] = unbounded_channel<int>();
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&rx, keep = std::move(frame_alive)]() -> asio::awaitable<void> {
          (void)keep;
          co_await rx.async_recv();
        },
        asio::detached);
    ioc.run_for(20ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());  // the coroutine frame went with the context
  EXPECT_TRUE(tx.send(1));       // no crash: nobody is woken
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(ChannelTest, DroppingTheReceiverEndsAPendingWait) {
  auto [tx, rx] = unbounded_channel<int>();
  auto rxp = std::make_unique<Receiver<int>>(std::move(rx));
  asio::io_context ioc;
  bool done = false;
  rxp->async_receive(asio::bind_executor(ioc, [&](std::error_code ec, std::optional<int> v) {
    EXPECT_FALSE(ec);
    EXPECT_FALSE(v);
    done = true;
  }));
  asio::post(ioc, [&] { rxp.reset(); });
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(tx.send(1));
}

TEST(NotifyTest, PermitIsRememberedOnce) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(0ms));
  n.notify_one();
  run_coro([&]() -> asio::awaitable<void> { co_await n.wait(); });
}

TEST(NotifyTest, WakesAWaiterFromAnotherThread) {
  auto n = std::make_shared<Notify>();
  std::thread t([n] {
    std::this_thread::sleep_for(10ms);
    n->notify_one();
  });
  run_coro([&]() -> asio::awaitable<void> { co_await n->wait(); });
  t.join();
  EXPECT_FALSE(n->wait_for(0ms));  // the waiter took the permit
}

TEST(NotifyTest, CancelledWaitKeepsAPermitThatCameMeanwhile) {
  using namespace asio::experimental::awaitable_operators;
  auto n = std::make_shared<Notify>();
  constexpr int kRounds = 300;
  std::atomic<int> given{0};
  std::atomic<bool> stop{false};
  int woken = 0;
  std::thread t([&] {
    while (!stop.load()) {
      // One permit at a time: the next only after the previous was taken.
      n->notify_one();
      given++;
      while (!stop.load() && given.load() > 0) std::this_thread::yield();
    }
  });
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (woken < kRounds) {
      asio::steady_timer timer(ex, std::chrono::microseconds(20 + woken % 4 * 20));
      auto r = co_await (n->wait() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        ++woken;
        given--;
      }
    }
  });
  stop = true;
  t.join();
  EXPECT_EQ(woken, kRounds);
}

TEST(OneshotTest, ValueOrNothing) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(3));
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = oneshot<int>();
  std::thread t([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
  t.join();
  EXPECT_EQ(rx2.recv(), std::nullopt);

  auto [tx3, rx3] = oneshot<std::string>();
  std::thread t3([tx3 = std::move(tx3)]() mutable { tx3.send("reply"); });
  std::optional<std::string> got;
  run_coro([&]() -> asio::awaitable<void> { got = co_await rx3.async_recv(); });
  t3.join();
  EXPECT_EQ(got, "reply");
}

}  // namespace
