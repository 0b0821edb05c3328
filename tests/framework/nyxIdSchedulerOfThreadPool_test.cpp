#include "framework/nyxIdSchedulerOfThreadPool.h"

#include <gtest/gtest.h>

#include "SchedulerTestTask.h"

namespace nyx {
namespace {

using testing::Eventually;
using testing::TGate;
using testing::TGatedTask;

TEST(TIdSchedulerOfThreadPoolRun, KeepsPoolSizeThreadsParkedForReuse) {
  const int32_t base = TIdThread::LiveCount();
  auto* s = new TIdSchedulerOfThreadPool(nullptr);
  s->SetName("Pool");
  s->PoolSize = 2;
  s->Init();
  EXPECT_EQ(s->PoolCount(), 2u);
  EXPECT_EQ(TIdThread::LiveCount(), base + 2);

  TGate gate;
  std::vector<TIdThreadWithTask*> threads;
  for (int i = 0; i < 3; ++i) {
    TIdYarn* y = s->AcquireYarn();
    threads.push_back(static_cast<TIdYarnOfThread*>(y)->Thread());
    s->StartYarn(y, new TGatedTask(y, gate));
  }
  EXPECT_EQ(threads[0]->Name(), "Pool User");
  EXPECT_EQ(s->PoolCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return gate.Running.load() == 3; }));
  gate.Open = true;
  // Two go back to the pool and park; the third ends.
  ASSERT_TRUE(Eventually([&] {
    return gate.Ended.load() == 3 && s->ActiveYarns().Count() == 0 && s->PoolCount() == 2 &&
           TIdThread::LiveCount() == base + 2;
  }));

  // A parked thread serves the next task.
  TGate gate2;
  TIdYarn* y = s->AcquireYarn();
  s->StartYarn(y, new TGatedTask(y, gate2));
  ASSERT_TRUE(Eventually([&] { return gate2.Running.load() == 1; }));
  EXPECT_EQ(TIdThread::LiveCount(), base + 2);
  s->Free();  // ends the running task's thread and the parked ones
  EXPECT_EQ(TIdThread::LiveCount(), base);
}

}  // namespace
}  // namespace nyx
