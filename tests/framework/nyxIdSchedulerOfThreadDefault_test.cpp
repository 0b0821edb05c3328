#include "framework/nyxIdSchedulerOfThreadDefault.h"

#include <gtest/gtest.h>

#include "SchedulerTestTask.h"

namespace nyx {
namespace {

using testing::Eventually;
using testing::TGate;
using testing::TGatedTask;

TEST(TIdSchedulerOfThreadDefaultRun, ThreadEndsAndFreesItselfWithItsTask) {
  const int32_t base = TIdThread::LiveCount();
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  TGate gate;
  for (int i = 0; i < 3; ++i) {
    TIdYarn* y = s->AcquireYarn();
    s->StartYarn(y, new TGatedTask(y, gate));
  }
  ASSERT_TRUE(Eventually([&] { return gate.Running.load() == 3; }));
  EXPECT_EQ(TIdThread::LiveCount(), base + 3);
  gate.Open = true;
  ASSERT_TRUE(Eventually([&] { return s->ActiveYarns().Count() == 0 && TIdThread::LiveCount() == base; }));
  EXPECT_EQ(gate.Ended.load(), 3);
  s->Free();
}

TEST(TIdSchedulerOfThreadDefaultRun, TerminateAllYarnsStopsRunningAndWaitingYarns) {
  const int32_t base = TIdThread::LiveCount();
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  TGate gate;
  for (int i = 0; i < 4; ++i) {
    TIdYarn* y = s->AcquireYarn();
    s->StartYarn(y, new TGatedTask(y, gate));
  }
  s->AcquireYarn();  // never started, as a listener's waiting yarn
  ASSERT_TRUE(Eventually([&] { return gate.Running.load() == 4; }));
  s->TerminateAllYarns();
  EXPECT_EQ(s->ActiveYarns().Count(), 0);
  EXPECT_EQ(gate.Ended.load(), 4);
  ASSERT_TRUE(Eventually([&] { return TIdThread::LiveCount() == base; }));
  s->Free();
}

// A yarn stopped right after StartYarn, before its thread ran a pass, must
// still be released, or TerminateAllYarns would wait for it forever.
TEST(TIdSchedulerOfThreadDefaultRun, YarnStoppedBeforeItsFirstPassIsReleased) {
  const int32_t base = TIdThread::LiveCount();
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  for (int i = 0; i < 50; ++i) {
    TGate gate;
    TIdYarn* y = s->AcquireYarn();
    s->StartYarn(y, new TGatedTask(y, gate));
    s->TerminateAllYarns();
    EXPECT_EQ(s->ActiveYarns().Count(), 0);
  }
  ASSERT_TRUE(Eventually([&] { return TIdThread::LiveCount() == base; }));
  s->Free();
}

// Spare threads are made ahead: a yarn taking one runs its task without a
// new OS thread, so even while the OS refuses (or is slow to make) threads
// the next tasks start at once. The spares end with TerminateAllYarns.
TEST(TIdSchedulerOfThreadDefaultSpares, TasksRunOnSparesWhileTheOSRefusesThreads) {
  const int32_t base = TIdThread::LiveCount();
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  s->SpareThreads = 2;
  // Acquired before any spare was made, as a listener's yarn waiting in
  // accept: it still runs on a spare once one is ready.
  TIdYarn* early = s->AcquireYarn();
  ASSERT_TRUE(Eventually([&] { return s->SpareCount() == 2; }));
  TGate gate;
  {
    testing::TStartFailures failing(1000);
    EXPECT_NO_THROW(s->StartYarn(early, new TGatedTask(early, gate)));
    TIdYarn* next = s->AcquireYarn();
    EXPECT_NO_THROW(s->StartYarn(next, new TGatedTask(next, gate)));
    ASSERT_TRUE(Eventually([&] { return gate.Running.load() == 2; }));
    // No spare left and none can be made: a yarn gets its own thread, whose
    // failure its caller hears as before.
    TIdYarn* y = s->AcquireYarn();
    auto* task = new TGatedTask(y, gate);
    EXPECT_THROW(s->StartYarn(y, task), EThread);
    s->TerminateYarn(y);
    TObject::Free(task);
  }
  // The maker makes up for the spares taken once threads can be had again.
  ASSERT_TRUE(Eventually([&] { return s->SpareCount() == 2; }));
  EXPECT_EQ(TIdThread::LiveCount(), base + 4);
  gate.Open = true;
  ASSERT_TRUE(Eventually([&] { return s->ActiveYarns().Count() == 0 && TIdThread::LiveCount() == base + 2; }));
  s->TerminateAllYarns();
  EXPECT_EQ(s->SpareCount(), 0u);
  EXPECT_EQ(TIdThread::LiveCount(), base);
  // Yarns acquired afterwards are served again, and the spares come back.
  gate.Open = false;
  TIdYarn* y = s->AcquireYarn();
  s->StartYarn(y, new TGatedTask(y, gate));
  ASSERT_TRUE(Eventually([&] { return gate.Running.load() == 1 && s->SpareCount() == 2; }));
  gate.Open = true;
  s->Free();
  EXPECT_TRUE(Eventually([&] { return TIdThread::LiveCount() == base; }));
}

}  // namespace
}  // namespace nyx
