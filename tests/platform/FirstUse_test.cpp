/*
 * Lets six threads race to fill an empty slot through MadeOnFirstUse and checks, over 50 rounds,
 * that one object wins and the rest are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/FirstUse.h"

using namespace nyx;

namespace {

// Counts its living instances through a shared atomic, so a leaked loser shows up as a count above
// 1.
struct TMade {
  explicit TMade(std::atomic<int>& aLive) : Live(aLive) { ++Live; }
  ~TMade() { --Live; }
  std::atomic<int>& Live;
  int Value = 7;
};

}  // namespace

// Threads released together all get the one object stored first, fully
// made; the ones made in vain are gone.
TEST(MadeOnFirstUse, RacingFirstUsersShareOneObject) {
  std::atomic<int> live{0};
  for (int round = 0; round < 50; ++round) {
    std::atomic<TMade*> slot{nullptr};
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    std::vector<TMade*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Spinning until all six have arrived makes the calls likely to overlap.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        TMade& made = MadeOnFirstUse(slot, [&] { return std::make_unique<TMade>(live); });
        EXPECT_EQ(made.Value, 7);
        seen[size_t(i)] = &made;
      });
    for (std::thread& t : threads) t.join();
    for (TMade* p : seen) EXPECT_EQ(p, slot.load());
    EXPECT_EQ(live.load(), 1);
    // The slot holds a raw pointer, so the test frees the winner.
    delete slot.load();
  }
  EXPECT_EQ(live.load(), 0);
}
