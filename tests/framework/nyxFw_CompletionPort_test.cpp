#include "framework/nyxFw_CompletionPort.h"
#include "support/Eventually.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace nyx {
namespace {

// Each posted shutdown ends exactly one of the waiting threads, never two
// and never none, however the wake-ups of the eventfd are shared.
TEST(TnyxFw_CompletionPort, EachPostedShutdownEndsExactlyOneWaiter) {
  for (int round = 0; round < 20; ++round) {
    TnyxFw_CompletionPort port;
    constexpr int kThreads = 8;
    std::atomic<int> ended{0}, stray{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        TnyxFw_Completion c;
        while (port.Wait(c)) {
          if (c.Shutdown) {
            ++ended;
            return;
          }
          ++stray;
        }
      });
    for (int i = 0; i < kThreads - 1; ++i) port.PostShutdown();
    // One waiter stays: seven shutdowns end seven threads only. A plain
    // post behind them is the mark: a waiter that takes it was left.
    EXPECT_TRUE(nyx::testing::Eventually([&] { return ended.load() >= kThreads - 1; }, nyx::testing::kFailAfterMs,
                                         false));
    port.Post(1);
    EXPECT_TRUE(
        nyx::testing::Eventually([&] { return stray.load() == 1; }, nyx::testing::kFailAfterMs, false));
    EXPECT_EQ(ended.load(), kThreads - 1);
    port.PostShutdown();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), kThreads);
    EXPECT_EQ(stray.load(), 1);
    EXPECT_EQ(port.PostedCount(), 0u);
  }
}

TEST(TnyxFw_CompletionPort, PostedCompletionsCarryTheirKeyAndValueInOrder) {
  TnyxFw_CompletionPort port;
  port.Post(7, 70);
  port.Post(8, 80);
  TnyxFw_Completion c;
  ASSERT_TRUE(port.Wait(c, 1000));
  EXPECT_TRUE(c.Posted);
  EXPECT_EQ(c.Key, 7u);
  EXPECT_EQ(c.Value, 70u);
  ASSERT_TRUE(port.Wait(c, 1000));
  EXPECT_EQ(c.Key, 8u);
  EXPECT_FALSE(port.Wait(c, 10));
}

// A one-shot arming gives one notice to one thread, however much input
// comes; nothing more until it is armed again, and nothing once removed.
TEST(TnyxFw_CompletionPort, ReadinessIsOneShotPerArming) {
  TnyxFw_CompletionPort port;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(port.Arm(sv[0], 42, pevReadable, true), 0);
  ASSERT_EQ(write(sv[1], "a", 1), 1);
  ASSERT_EQ(write(sv[1], "b", 1), 1);

  std::atomic<int> notices{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      TnyxFw_Completion c;
      while (port.Wait(c, 100))
        if (!c.Posted && c.Key == 42 && (c.Events & pevReadable)) ++notices;
    });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(notices.load(), 1);

  ASSERT_EQ(port.Arm(sv[0], 42, pevReadable, false), 0);
  TnyxFw_Completion c;
  ASSERT_TRUE(port.Wait(c, 1000));
  EXPECT_EQ(c.Key, 42u);

  ASSERT_EQ(port.Arm(sv[0], 42, pevReadable, false), 0);
  ASSERT_EQ(port.Disarm(sv[0]), 0);
  EXPECT_FALSE(port.Wait(c, 20));
  EXPECT_NE(port.Arm(sv[0], 42, pevReadable, false), 0);  // no longer in the port
  close(sv[0]);
  close(sv[1]);
}

// Notices name what happened in the port's own bits, whatever the source
// beneath calls it: only what was asked for, plus hang-up and error.
TEST(TnyxFw_CompletionPort, NoticesCarryThePortsOwnEventBits) {
  struct Case {
    const char* Name;
    uint32_t Asked;
    void (*Peer)(int aPeer);
    uint32_t Expected;
    bool PeerClosed = false;
  };
  const Case cases[] = {
      {"input", pevReadable | pevReadClosed, [](int p) { ASSERT_EQ(write(p, "a", 1), 1); }, pevReadable},
      {"peer shut its side", pevReadable | pevReadClosed, [](int p) { shutdown(p, SHUT_WR); },
       pevReadable | pevReadClosed},
      {"room to write", pevWritable, [](int) {}, pevWritable},
      {"peer closed, read side not asked", pevReadable, [](int p) { close(p); }, pevReadable | pevHangUp,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TnyxFw_CompletionPort port;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(port.Arm(sv[0], 9, c.Asked, true), 0);
    c.Peer(sv[1]);
    TnyxFw_Completion notice;
    ASSERT_TRUE(port.Wait(notice, nyx::testing::kFailAfterMs));
    EXPECT_EQ(notice.Key, 9u);
    EXPECT_EQ(notice.Events, c.Expected);
    close(sv[0]);
    if (!c.PeerClosed) close(sv[1]);
  }
}

// A watched descriptor stays in the port: new input after a notice brings
// another one, input already announced brings none, and setting the watch
// again announces what waits.
TEST(TnyxFw_CompletionPort, AWatchGivesANoticePerNewInput) {
  TnyxFw_CompletionPort port;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(port.Watch(sv[0], 42, pevReadable, true), 0);
  TnyxFw_Completion c;
  EXPECT_FALSE(port.Wait(c, 20));
  ASSERT_EQ(write(sv[1], "a", 1), 1);
  ASSERT_TRUE(port.Wait(c, 1000));
  EXPECT_EQ(c.Key, 42u);
  EXPECT_FALSE(port.Wait(c, 20)) << "the unread byte was announced already";
  ASSERT_EQ(write(sv[1], "b", 1), 1);
  ASSERT_TRUE(port.Wait(c, 1000));
  EXPECT_EQ(c.Key, 42u);
  ASSERT_EQ(port.Watch(sv[0], 42, pevReadable, false), 0);
  ASSERT_TRUE(port.Wait(c, 1000)) << "what waits is announced when the watch is set again";
  EXPECT_EQ(c.Key, 42u);
  ASSERT_EQ(port.Disarm(sv[0]), 0);
  ASSERT_EQ(write(sv[1], "c", 1), 1);
  EXPECT_FALSE(port.Wait(c, 20));
  close(sv[0]);
  close(sv[1]);
}

// A waiter with a batch takes several notices with one epoll_wait and hands
// each out once, posted completions among them.
TEST(TnyxFw_CompletionPort, ABatchHandsOutEachNoticeOnce) {
  TnyxFw_CompletionPort port;
  constexpr int kPairs = 40;  // more than one batch holds
  std::vector<std::array<int, 2>> pairs(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
    ASSERT_EQ(port.Arm(pairs[i][0], uint64_t(100 + i), pevReadable, true), 0);
    ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
  }
  port.Post(7, 70);
  TnyxFw_WaitBatch batch;
  std::multiset<uint64_t> keys;
  TnyxFw_Completion c;
  while (port.Wait(c, 100, &batch)) keys.insert(c.Key);
  EXPECT_EQ(keys.size(), size_t(kPairs + 1));
  EXPECT_EQ(keys.count(7), 1u);
  for (int i = 0; i < kPairs; ++i) EXPECT_EQ(keys.count(uint64_t(100 + i)), 1u) << i;
  for (auto& p : pairs) {
    close(p[0]);
    close(p[1]);
  }
}

// Timed posts come due in order of their time, one per key: a later
// PostAfter of a key replaces its earlier one (moved earlier or later), a
// cancelled one never comes.
TEST(TnyxFw_CompletionPort, TimedPostsComeInOrderOncePerKey) {
  TnyxFw_CompletionPort port;
  port.PostAfter(1, 60, 10);
  port.PostAfter(2, 20, 20);
  port.PostAfter(3, 5000, 30);
  port.PostAfter(3, 40, 31);  // replaces the 5 s one
  port.PostAfter(4, 30, 40);
  port.CancelPostAfter(4);
  port.PostAfter(5, 10, 50);
  port.PostAfter(5, 100, 51);  // moved later: not at 10 ms
  port.PostAfter(6, 5, 60);
  port.PostAfter(6, 80, 61);
  port.CancelPostAfter(6);  // moved later, then cancelled: never
  EXPECT_EQ(port.TimedCount(), 4u);
  std::vector<uint64_t> keys, values;
  TnyxFw_Completion c;
  while (port.Wait(c, 300)) {
    EXPECT_TRUE(c.Posted);
    keys.push_back(c.Key);
    values.push_back(c.Value);
  }
  EXPECT_EQ(keys, (std::vector<uint64_t>{2, 3, 1, 5}));
  EXPECT_EQ(values, (std::vector<uint64_t>{20, 31, 10, 51}));
  EXPECT_EQ(port.TimedCount(), 0u);
}

// A test that moves the clock gets the timed posts it made due at once,
// far before the system's timer: in order of the moves, the replaced or
// cancelled ones never.
TEST(TnyxFw_CompletionPort, TimedPostsFollowAMovedTestClock) {
  nyx::testing::TnyxTestClock clock;
  TnyxFw_CompletionPort port;
  port.PostAfter(1, 60000, 10);
  port.PostAfter(2, 30000, 20);
  port.PostAfter(2, 90000, 21);  // moved later
  port.PostAfter(3, 1000, 30);
  port.CancelPostAfter(3);
  const struct {
    uint64_t Advance;
    std::vector<uint64_t> Values;
  } steps[] = {{59999, {}}, {1, {10}}, {29999, {}}, {1, {21}}, {60000, {}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(clock.Elapsed() + step.Advance);
    clock.Advance(step.Advance);
    std::vector<uint64_t> values;
    TnyxFw_Completion c;
    while (port.Wait(c, 0)) values.push_back(c.Value);
    EXPECT_EQ(values, step.Values);
  }
  EXPECT_EQ(port.TimedCount(), 0u);
}

// Many waiting threads: each due key reaches exactly one of them.
TEST(TnyxFw_CompletionPort, EachTimedPostReachesOneWaiter) {
  TnyxFw_CompletionPort port;
  constexpr int kKeys = 200;
  std::atomic<int> taken{0};
  std::vector<std::atomic<int>> seen(kKeys + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      TnyxFw_Completion c;
      while (port.Wait(c)) {
        if (c.Shutdown) return;
        ++seen[c.Key];
        ++taken;
      }
    });
  for (int k = 1; k <= kKeys; ++k) port.PostAfter(uint64_t(k), uint32_t(k % 17));
  nyx::testing::Eventually([&] { return taken.load() >= kKeys; }, nyx::testing::kFailAfterMs, false);
  for (int i = 0; i < 4; ++i) port.PostShutdown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kKeys);
  for (int k = 1; k <= kKeys; ++k) EXPECT_EQ(seen[k].load(), 1) << k;
}

}  // namespace
}  // namespace nyx
