#include "framework/nyxIdInterceptThrottler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/Latch.h"
#include "support/TestClock.h"

using namespace nyx;

TEST(TIdInterceptThrottler, DelayFollowsTheBitRate) {
  struct Case { size_t bytes; int32_t bps; int64_t ms; } cases[] = {
      {1000, 8000, 1000}, {1, 8000, 1}, {1, 9000, 0}, {1000, 0, 0}, {1000, -5, 0},
      {size_t(1) << 31, 1, (int64_t(1) << 34) * 1000},  // 64-bit arithmetic, no overflow
  };
  for (auto c : cases) EXPECT_EQ(TIdInterceptThrottler::DelayMSec(c.bytes, c.bps), c.ms) << c.bytes;
}

TEST(TIdInterceptThrottler, BitsPerSecSetsBothDirectionsAndSleeps) {
  TIdInterceptThrottler t;
  t.SetBitsPerSec(8000);
  EXPECT_EQ(t.RecvBitsPerSec, 8000);
  EXPECT_EQ(t.SendBitsPerSec, 8000);
  t.RecvBitsPerSec = 0;
  TIdBytes block(60, 'x');
  auto start = std::chrono::steady_clock::now();
  t.Receive(block);  // unlimited
  t.Send(block);     // 60 bytes at 8000 bit/s: 60 ms
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 60);
  EXPECT_EQ(block.size(), 60u);
}

// The pause after a block lasts until the library clock has moved by it:
// the send returns once the test moves the clock by the 60 ms it owes, not
// at 59.
TEST(TIdInterceptThrottler, ThePauseEndsWhenTheClockHasMovedByIt) {
  nyx::testing::TnyxTestClock clock;
  TIdInterceptThrottler t;
  t.SetBitsPerSec(8000);
  TIdBytes block(60, 'x');
  nyx::testing::TLatch sent;
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> sentAt{0};
  std::thread sender([&] {
    tid = nyx::testing::CurrentThreadId();
    t.Send(block);  // 60 bytes at 8000 bit/s: 60 ms
    sentAt = clock.Elapsed();
    sent.CountDown();
  });
  // Asleep in its pause: it has read when the pause ends.
  EXPECT_TRUE(nyx::testing::Eventually(
      [&] { return tid.load() && nyx::testing::ThreadIsBlocked(tid.load()); }, nyx::testing::kFailAfterMs, false));
  clock.Advance(59);
  clock.Advance(1);
  EXPECT_TRUE(sent.Wait());
  EXPECT_EQ(sentAt.load(), 60u);
  if (sent.Count() != 0) clock.Advance(3600000);  // a failed run still ends
  sender.join();
}
