#include "framework/nyxIdSchedulerOfThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "SchedulerTestTask.h"
#include "framework/nyxIdSchedulerOfThreadDefault.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"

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

// Counts the threads whose body ever began.
std::atomic<int> GBodiesBegun{0};

class TStartCountingThread : public TIdThreadWithTask {
 public:
  using TIdThreadWithTask::TIdThreadWithTask;

 protected:
  void BeforeThreadLoop() override { ++GBodiesBegun; }
};

struct TSchedulerCase {
  const char* Name;
  std::function<TIdSchedulerOfThread*()> Make;
};

TIdSchedulerOfThread* Counting(TIdSchedulerOfThread* s) {
  s->ThreadClass = [](TIdTask* task, const String& name) -> TIdThreadWithTask* {
    return new TStartCountingThread(task, name);
  };
  return s;
}

const TSchedulerCase kSchedulers[] = {
    {"Default", [] { return Counting(new TIdSchedulerOfThreadDefault(nullptr)); }},
    {"Pool",
     [] {
       auto* s = new TIdSchedulerOfThreadPool(nullptr);
       s->PoolSize = 2;
       Counting(s)->Init();  // two threads made, never started
       return s;
     }},
};

using testing::TStartFailures;

// The OS may refuse a thread. A yarn whose thread could not start gives the
// task back and is disposed of without another start (once raised out of a
// yarn's destructor, which ended the process).
TEST(TIdSchedulerOfThreadStartFailure, TaskStaysWithTheCallerAndTheYarnGoesWithoutAStart) {
  for (const auto& c : kSchedulers) {
    SCOPED_TRACE(c.Name);
    const int32_t base = TIdThread::LiveCount();
    GBodiesBegun = 0;
    TIdSchedulerOfThread* s = c.Make();
    testing::TGate gate;
    TIdYarn* y = s->AcquireYarn();
    auto* task = new testing::TGatedTask(y, gate);
    {
      TStartFailures failing(100);
      try {
        s->StartYarn(y, task);
        FAIL() << "the start did not fail";
      } catch (const EThread& e) {
        EXPECT_EQ(String(e.what()).rfind("Thread creation error: ", 0), 0u) << e.what();
      }
      EXPECT_EQ(static_cast<TIdYarnOfThread*>(y)->Thread()->Task(), nullptr);
      s->TerminateYarn(y);  // still failing: nothing may try to start it
      EXPECT_EQ(s->ActiveYarns().Count(), 0);
    }
    TObject::Free(task);  // the caller's again: freed once, here
    EXPECT_EQ(gate.Running.load(), 0);

    // The scheduler goes on serving once threads can be made again.
    TIdYarn* next = s->AcquireYarn();
    s->StartYarn(next, new testing::TGatedTask(next, gate));
    ASSERT_TRUE(testing::Eventually([&] { return gate.Running.load() == 1; }));
    gate.Open = true;
    s->Free();
    EXPECT_EQ(GBodiesBegun.load(), 1) << "only the thread that served a task ran";
    EXPECT_TRUE(testing::Eventually([&] { return TIdThread::LiveCount() == base; }));
  }
}

TEST(TIdSchedulerOfThreadStartFailure, ThreadsNeverStartedAreFreedWithoutStarting) {
  for (const auto& c : kSchedulers) {
    SCOPED_TRACE(c.Name);
    const int32_t base = TIdThread::LiveCount();
    GBodiesBegun = 0;
    TIdSchedulerOfThread* s = c.Make();
    TIdYarn* waiting = s->AcquireYarn();  // as a listener's yarn while it accepts
    s->AcquireYarn();
    s->TerminateYarn(waiting);
    TIdThreadWithTask* loose = s->NewThread();
    loose->TerminateAndWaitFor();
    loose->Free();
    s->Free();  // the other waiting yarn and, for the pool, the pooled threads
    EXPECT_EQ(GBodiesBegun.load(), 0);
    EXPECT_EQ(TIdThread::LiveCount(), base);
  }
}


// Records the stack its thread runs on, as the OS reports it.
class TStackTask : public TIdTask {
 public:
  TStackTask(TIdYarn* yarn, std::atomic<size_t>& seen) : TIdTask(yarn), FSeen(seen) {}

 protected:
  bool Run() override {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    FSeen = size;
    return false;
  }

 private:
  std::atomic<size_t>& FSeen;
};

size_t PlainThreadStack() {
  size_t size = 0;
  std::thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }).join();
  return size;
}

// The threads a scheduler makes (pooled ones too) run on ThreadStackSize;
// 0 leaves them the system default. glibc may reuse a cached stack up to
// four times the size asked for.
TEST(TIdSchedulerOfThreadStack, ThreadsRunOnThreadStackSize) {
  const size_t plain = PlainThreadStack();
  struct Case {
    const char* Name;
    bool Pool;
    size_t StackSize;  // SIZE_MAX: left at the default
  } cases[] = {
      {"default scheduler, default size", false, SIZE_MAX},
      {"default scheduler, 512 KiB", false, 512 * 1024},
      {"pool, 768 KiB", true, 768 * 1024},
      {"default scheduler, system default", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdSchedulerOfThread* s;
    if (c.Pool) {
      auto* pool = new TIdSchedulerOfThreadPool(nullptr);
      pool->PoolSize = 1;
      s = pool;
    } else {
      s = new TIdSchedulerOfThreadDefault(nullptr);
    }
    EXPECT_EQ(s->ThreadStackSize, IdDefaultThreadStackSize);
    if (c.StackSize != SIZE_MAX) s->ThreadStackSize = c.StackSize;
    s->Init();
    std::atomic<size_t> seen{0};
    TIdYarn* y = s->AcquireYarn();
    s->StartYarn(y, new TStackTask(y, seen));
    ASSERT_TRUE(testing::Eventually([&] { return seen.load() != 0; }));
    if (c.StackSize == 0) {
      EXPECT_EQ(seen.load(), plain);
    } else {
      const size_t asked = c.StackSize == SIZE_MAX ? IdDefaultThreadStackSize : c.StackSize;
      EXPECT_GE(seen.load(), asked);
      EXPECT_LE(seen.load(), 4 * asked);
    }
    // Freed once the thread has given its yarn back (and a pooled one is
    // parked in the pool again).
    EXPECT_TRUE(testing::Eventually([&] {
      return s->ActiveYarns().Count() == 0 && (!c.Pool || static_cast<TIdSchedulerOfThreadPool*>(s)->PoolCount() == 1);
    }));
    s->Free();
  }
}

}  // namespace
}  // namespace nyx
