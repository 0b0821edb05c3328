/*
 * Checks TEvent in both reset modes and TCriticalSection for re-entry, exclusion and use with
 * standard guards. A manual-reset event stays set until ResetEvent, while an auto-reset one is
 * used up by the wait it releases. Waiters run in threads of their own and report through atomics,
 * so the main thread can look at them before joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/SyncObjs.h"
#include "support/Eventually.h"

using namespace nyx;

TEST(TEvent, ManualResetReleasesEveryWaiterAndStaysSet) {
  TEvent ev(true, false);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
  std::atomic<int> released{0};
  std::thread a([&] { released += ev.WaitFor(5000) == wrSignaled; });
  std::thread b([&] { released += ev.WaitFor(5000) == wrSignaled; });
  // The waiters need not have started yet: the event stays set, so one that arrives late gets
  // through as well.
  ev.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);  // still set
  ev.ResetEvent();
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
}

TEST(TEvent, AutoResetReleasesOneWaiterPerSet) {
  TEvent ev(false, true);  // initially set
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);  // the wait consumed it

  std::atomic<int> released{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::atomic<bool> through[2] = {false, false};
  // The thread id is stored before waiting, so a nonzero id marks a started thread that can be
  // asked whether it is blocked. The through flag is set before released is raised; once released
  // is 1, a blocked thread without the flag must be the other waiter.
  auto waiter = [&](int i) {
    tids[i] = nyx::testing::CurrentThreadId();
    through[i] = ev.WaitFor(nyx::testing::kFailAfterMs) == wrSignaled;
    released += through[i];
  };
  std::thread a(waiter, 0), b(waiter, 1);
  ev.SetEvent();
  // Exactly one gets through until the next set: the other sleeps in its
  // wait after the set was taken.
  EXPECT_TRUE(nyx::testing::Eventually(
      [&] {
        if (released == 0) return false;
        for (int i : {0, 1})
          if (!through[i] && tids[i] && nyx::testing::ThreadIsBlocked(tids[i])) return true;
        return false;
      },
      nyx::testing::kFailAfterMs, false));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout) << "the set was used up";
  ev.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
}

TEST(TEvent, WaitForTimesOut) {
  TEvent ev;
  uint64_t t0 = GetTickCount64();
  EXPECT_EQ(ev.WaitFor(60), wrTimeout);
  uint64_t elapsed = GetTickCount64() - t0;
  // Allows 5 ms for coarse ticks. There is no upper bound, because a busy machine may wake the
  // thread late.
  EXPECT_GE(elapsed, 55u);
}

TEST(TCriticalSection, ReentrantAndExclusive) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();  // the holder may enter again
  EXPECT_TRUE(cs.TryEnter());
  std::atomic<bool> otherGot{true};
  // Has to run on another thread, since the holder itself would succeed.
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);  // held by this thread
  // Two Enter calls and one successful TryEnter need three Leave calls before another thread can
  // get in.
  cs.Leave();
  cs.Leave();
  cs.Leave();
  std::thread([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);

  // Works with the standard guards and keeps a counter consistent.
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      std::lock_guard<TCriticalSection> g(cs);
      // Takes the lock a second time while the other thread competes for it, so re-entry is tested
      // under contention too.
      std::lock_guard<TCriticalSection> again(cs);
      ++counter;
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 20000);
}
