#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SmallLock.h"
#include "support/Eventually.h"

using namespace nyx;

// Threads that meet on the lock all the time: no update is lost, and every
// waiter is woken (the test ends).
TEST(TSmallLock, ContendedUpdatesAreAllKept) {
  TSmallLock lock;
  constexpr int kThreads = 6, kRounds = 20000;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
}

// A thread that found it taken sleeps until the holder lets go, then gets
// it; try_lock never waits.
TEST(TSmallLock, AWaiterGetsItWhenTheHolderLetsGo) {
  TSmallLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    tid = nyx::testing::CurrentThreadId();
    lock.lock();
    got = true;
    lock.unlock();
  });
  EXPECT_TRUE(nyx::testing::EventuallyBlocked(tid));
  EXPECT_FALSE(got.load());
  lock.unlock();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}
