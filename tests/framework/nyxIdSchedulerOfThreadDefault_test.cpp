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

}  // namespace
}  // namespace nyx
