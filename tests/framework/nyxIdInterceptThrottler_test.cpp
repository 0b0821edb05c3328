#include "framework/nyxIdInterceptThrottler.h"

#include <gtest/gtest.h>

#include <chrono>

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
