#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/OnceFlag.h"

using namespace nyx;

// Callers arriving while the first run is inside the function wait for it
// and see what it made; the function runs once.
TEST(TOnceFlag, ConcurrentCallersWaitForTheOneRun) {
  TOnceFlag flag;
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> runs{0};
  int made = 0;
  auto call = [&] {
    CallOnce(flag, [&] {
      runs.fetch_add(1);
      inside.store(true);
      inside.notify_all();
      release.wait(false);
      made = 42;
    });
    return made;
  };
  std::thread first([&] { EXPECT_EQ(call(), 42); });
  inside.wait(false);
  std::vector<std::thread> others;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i) others.emplace_back([&] { seen.fetch_add(call() == 42); });
  release.store(true);
  release.notify_all();
  first.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen.load(), 8);
  EXPECT_TRUE(flag.Done());
}

// A run that throws leaves the flag unset: the caller gets the exception and
// the next call runs the function again.
TEST(TOnceFlag, AThrowingRunIsRetried) {
  TOnceFlag flag;
  int runs = 0;
  EXPECT_THROW(CallOnce(flag, [&] {
                 ++runs;
                 throw std::runtime_error("first");
               }),
               std::runtime_error);
  EXPECT_FALSE(flag.Done());
  CallOnce(flag, [&] { ++runs; });
  CallOnce(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flag.Done());
}
