#include "framework/nyxIdSchedulerOfThread.h"

#include <gtest/gtest.h>

#include "framework/nyxIdSchedulerOfThreadDefault.h"

namespace nyx {
namespace {

// MaxThreads admits one yarn more than its value: the one a server keeps
// waiting in accept besides its connections.
TEST(TIdSchedulerOfThreadLimits, MaxThreadsAdmitsOneWaitingYarnMore) {
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  s->MaxThreads = 2;
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(s->AcquireYarn()) << i;
  try {
    s->AcquireYarn();
    FAIL();
  } catch (const EIdSchedulerMaxThreadsExceeded& e) {
    EXPECT_STREQ(e.what(), "The maximum number of threads for this scheduler is exceeded.");
  }
  EXPECT_EQ(s->ActiveYarns().Count(), 3);
  s->Free();  // frees the never-started threads with their yarns
}

TEST(TIdSchedulerOfThreadLimits, NewYarnNeedsAThread) {
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  try {
    s->NewYarn(nullptr);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Thread must be specified for the scheduler.");
  }
  s->Free();
}

TEST(TIdSchedulerOfThreadLimits, ThreadsAreNamedAfterTheScheduler) {
  auto* s = new TIdSchedulerOfThreadDefault(nullptr);
  s->SetName("Web");
  TIdThreadWithTask* t = s->NewThread();
  EXPECT_EQ(t->Name(), "Web User");
  t->Free();
  s->Free();
}

}  // namespace
}  // namespace nyx
