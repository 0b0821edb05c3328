#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "websocket/nyxWebSocket_FanOut.h"

using namespace nyx;

// Every index runs exactly once, whatever the size, and Run returns only
// when all have run; a run started from inside a write stays on that thread.
TEST(WSFanOut, RunsEveryWriteOnceAndReturnsWhenAllAreDone) {
  for (size_t count : {size_t(0), size_t(1), TnyxWSFanOut::MinParallel - 1, TnyxWSFanOut::MinParallel,
                       size_t(100), size_t(1000)}) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<size_t> nested{0};
    const auto caller = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> threads;
    TnyxWSFanOut::Run(count, [&](size_t i) {
      hits[i].fetch_add(1);
      {
        std::lock_guard g(lock);
        threads.insert(std::this_thread::get_id());
      }
      if (i == 0) {
        const auto here = std::this_thread::get_id();
        TnyxWSFanOut::Run(50, [&](size_t) {
          if (std::this_thread::get_id() == here || here == caller) nested.fetch_add(1);
        });
      }
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
    if (count > 0) {
      EXPECT_EQ(nested.load(), 50u) << count;
    }
    if (count < TnyxWSFanOut::MinParallel) {
      EXPECT_LE(threads.size(), 1u);
    }
  }
}

// Runs from several threads at once each get all of their own writes.
TEST(WSFanOut, ConcurrentRunsStaySeparate) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(200);
        TnyxWSFanOut::Run(hits.size(), [&](size_t i) { hits[i].fetch_add(1 + t); });
        for (auto& h : hits)
          if (h.load() != 1 + t) ++wrong;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Switched off, a large run stays on the calling thread, in index order.
TEST(WSFanOut, SwitchedOffRunsInOrderOnTheCaller) {
  TnyxWSFanOut::Enabled = false;
  std::vector<size_t> order;
  bool elsewhere = false;
  const auto caller = std::this_thread::get_id();
  TnyxWSFanOut::Run(1000, [&](size_t i) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    else order.push_back(i);
  });
  TnyxWSFanOut::Enabled = true;
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(order.size(), 1000u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}
