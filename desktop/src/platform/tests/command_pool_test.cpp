// The command threads: lanes in order, side by side, and a clean end.
#include <orbilune/platform/command_pool.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbilune::platform {
namespace {

using namespace std::chrono_literals;

// Runs tasks through CommandPool under lane names and watches them from outside. Each test parks a
// task on a Gate, checks what the pool does with the other tasks meanwhile, then opens the gate
// and looks at the result. The polls and gate waits stop after kLimit, so a stalled task shows up
// as a failed expectation. The tasks capture test locals by reference, so a test has to see them
// finished or dropped before it returns.
constexpr auto kLimit = 20s;  // a failure bound only

// A latch the test opens by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The flag changes under the lock, so a waiter cannot miss it between its check and its sleep.
  // It stays true, and a later wait returns at once.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Gives false when kLimit passes with the gate still shut.
  bool wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kLimit, [&] { return open; });
  }
};

TEST(CommandPool, ABlockedLaneHoldsOnlyItselfAndEachLaneKeepsItsOrder) {
  // One thread is held by the blocked task, which leaves three for the three lanes.
  CommandPool pool(4);
  Gate gate;
  std::promise<void> blocked_started;
  std::atomic<bool> blocked_done{false};
  std::atomic<bool> after_blocked_ran{false};
  ASSERT_TRUE(pool.submit("setup", [&] {
    blocked_started.set_value();
    EXPECT_TRUE(gate.wait());
    blocked_done = true;
  }));
  // Queued behind the blocked one in its own lane.
  ASSERT_TRUE(pool.submit("setup", [&] {
    EXPECT_TRUE(blocked_done.load());
    after_blocked_ran = true;
  }));
  // Without this wait the other lanes could finish before the blocked task had even begun.
  ASSERT_EQ(blocked_started.get_future().wait_for(kLimit), std::future_status::ready);

  // Meanwhile other lanes, fed from several threads, run through; within a
  // lane one task at a time, in the order of submission.
  constexpr int kLanes = 3, kEach = 300;
  // A mutex and an atomic cannot be moved, so the vector is built at full size and not grown.
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0};
  };
  std::vector<Seen> seen(kLanes);
  std::atomic<int> done{0};
  std::vector<std::thread> feeders;
  for (int l = 0; l < kLanes; ++l)
    feeders.emplace_back([&, l] {
      // Each lane has a single feeder, so its order of submission is exactly 0 to 299.
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(pool.submit("lane" + std::to_string(l), [&, l, i] {
          // fetch_add gives the old count: a second task inside the lane would read 1.
          EXPECT_EQ(seen[l].inside.fetch_add(1), 0) << "two tasks of one lane at once";
          {
            std::lock_guard lk(seen[l].mu);
            seen[l].order.push_back(i);
          }
          seen[l].inside.fetch_sub(1);
          // Counted last, so at 900 (3 * 300) all the push_backs are done.
          done.fetch_add(1);
        }));
    });
  for (auto& f : feeders) f.join();
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (done.load() < kLanes * kEach && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done.load(), kLanes * kEach);
  for (auto& s : seen) {
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.order.size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s.order[i], i);
  }
  EXPECT_FALSE(after_blocked_ran.load());
  EXPECT_LE(pool.threads(), 4u);

  gate.release();
  end = std::chrono::steady_clock::now() + kLimit;
  while (!after_blocked_ran.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after_blocked_ran.load());
}

TEST(CommandPool, ThreadsStartAsNeededUpToTheLimitAndCarryTheName) {
  CommandPool pool(2, "orbilune-cmd");
  EXPECT_EQ(pool.threads(), 0u);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> names;
  std::atomic<int> started{0}, finished{0};
  for (const char* lane : {"a", "b", "c"}) {
    ASSERT_TRUE(pool.submit(lane, [&] {
      // Linux allows 15 characters and the closing zero; the name here has 12.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lk(mu);
        names.emplace_back(name);
      }
      started.fetch_add(1);
      EXPECT_TRUE(gate.wait());
      finished.fetch_add(1);
    }));
  }
  // Both tasks stay on the gate, so neither thread can take the third lane yet.
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (started.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.threads(), 2u);  // the third lane waits for a free thread
  gate.release();
  end = std::chrono::steady_clock::now() + kLimit;
  while (finished.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(pool.threads(), 2u);
  std::lock_guard lk(mu);
  for (auto& n : names) EXPECT_EQ(n, "orbilune-cmd");
}

TEST(CommandPool, ShutDownWaitsForTheRunningTaskAndDropsTheWaitingOnesUnrun) {
  auto pool = std::make_unique<CommandPool>(1);
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> running_ended{false};
  ASSERT_TRUE(pool->submit("mirror", [&] {
    started.set_value();
    EXPECT_TRUE(gate.wait());
    // Gives a shut_down that did not wait time to return before the flag is set.
    std::this_thread::sleep_for(20ms);
    running_ended = true;
  }));
  ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  // Waiting: one behind it in the same lane, one in another lane (no free thread).
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->submit("mirror", [&, held] { ran++; }));
  ASSERT_TRUE(pool->submit("popover", [&, held] { ran++; }));
  // The local and one copy in each waiting closure; the count falls when closures are destroyed,
  // run or not.
  EXPECT_EQ(held.use_count(), 3);

  // On a thread of its own, since the call blocks until the gate opens.
  std::thread closer([&] { pool->shut_down(); });
  // Waiting tasks go at once, before the running one is done.
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(running_ended.load());
  gate.release();
  closer.join();
  EXPECT_TRUE(running_ended.load());  // shut_down returned only after it
  EXPECT_EQ(ran.load(), 0);

  // The refused closure must be destroyed too, or the count would stay at 2.
  EXPECT_FALSE(pool->submit("mirror", [&, held] { ran++; }));
  EXPECT_EQ(held.use_count(), 1);
  pool.reset();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace orbilune::platform
