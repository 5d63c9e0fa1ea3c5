/*
 * Runs real threads through Thread and looks at them from both sides: the name and stack a thread
 * sees from inside, who waits when the owner is destroyed, reassigned or joined, and the exception
 * from a start that fails.
 */
#include <orbilune_base/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using orbilune_base::Thread;
using orbilune_base::ThreadStartFailed;

std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, NamedCutToFifteenJoinedByItsOwnerWithTheStackAskedFor) {
  // Plain variables without a lock: the thread writes them, and they are read only after the block
  // has ended it.
  std::string seen;
  std::size_t stack = 0;
  {
    Thread t("orbilune-a-long-name", [&] {
      seen = own_name();
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }, 8u << 20);
    EXPECT_TRUE(t.joinable());
  }  // the destructor waits
  EXPECT_EQ(seen, "orbilune-a-long");
  EXPECT_GE(stack, std::size_t(8u << 20));
}

TEST(Thread, MovedAssignmentWaitsForTheOldThreadAndJoinOnItselfLetsItEnd) {
  std::atomic<int> ran{0};
  Thread a("one", [&] { ++ran; });
  // "two" starts before the assignment, which must wait for "one" before a takes over; only then
  // does the single join below guarantee a count of 2.
  a = Thread("two", [&] { ++ran; });
  a.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(a.joinable());

  auto self = std::make_shared<Thread>();
  std::atomic<bool> placed{false}, done{false};
  // Taken before the capture moves self away, which leaves the closure as the owner of the very
  // Thread that runs it.
  Thread* slot = self.get();
  *slot = Thread("self", [self = std::move(self), &placed, &done]() mutable {
    while (!placed) std::this_thread::yield();
    EXPECT_TRUE(self->is_current());
    self->join();  // no deadlock: the thread is let go
    self.reset();
    done = true;
  });
  // Set after the assignment has returned, so the body never uses the Thread while it is still
  // being filled.
  placed = true;
  while (!done) std::this_thread::yield();
}

TEST(Thread, AStartThatFailsThrowsOneErrorNamingTheThread) {
  try {
    Thread t("orbilune-x", [] {}, 1);  // below any system's smallest stack
    FAIL() << "started";
  } catch (const ThreadStartFailed& e) {
    EXPECT_EQ(std::string(e.what()), "could not start the thread orbilune-x: Invalid argument");
  }
}

}  // namespace
