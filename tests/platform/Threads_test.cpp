/*
 * Exercises the thread class from creation through start, parking, termination and freeing, then
 * thread names, stack sizes and the queue of calls bound for the main thread. A test typically
 * hands a lambda to a small thread subclass, starts it, waits, and checks what the lambda left in
 * the test's locals; these are captured by reference, so the thread has to end before they go out
 * of scope. The test body itself plays the main thread: queued calls run only while it drains
 * them, through WaitFor, Eventually or CheckSynchronize. The queue, the wake hook and the
 * main-loop flag outlive a single test, so a test that changes them has to put them back.
 */
#include "platform/Threads.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <vector>

namespace nyx {
namespace {

using namespace std::chrono_literals;

// Runs a function as its body.
class TFnThread : public TThread {
 public:
  // The TThread base is constructed before FBody, so a thread running that early would find no
  // body to call. Tests that pass false for suspended therefore create the object through
  // NewThread, while plain new is used with the default and an explicit Start.
  explicit TFnThread(std::function<void(TFnThread&)> body, bool suspended = true)
      : TThread(suspended), FBody(std::move(body)) {}
  using TThread::SetReturnValue;

 protected:
  // Passes the thread itself along, so a body can call Terminated, Suspend or SetReturnValue
  // without capturing a pointer that may not be assigned yet.
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFnThread&)> FBody;
};

// Waits (bounded) until pred holds, draining the main-thread queue meanwhile.
using nyx::testing::Eventually;

TEST(TThreadLifeCycle, CreatedSuspendedRunsOnlyAfterStart) {
  std::atomic<int> runs{0};
  auto* t = new TFnThread([&](TFnThread& self) {
    ++runs;
    self.SetReturnValue(42);
  });
  EXPECT_TRUE(t->Suspended());
  EXPECT_FALSE(t->Started());
  std::this_thread::sleep_for(20ms);  // a window for an absence: nothing runs before Start
  EXPECT_EQ(runs.load(), 0);
  t->Start();
  // The 42 set inside the body comes back as WaitFor's result.
  EXPECT_EQ(t->WaitFor(), 42);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(t->Finished());
  EXPECT_FALSE(t->FatalException());
  t->Free();
}

TEST(TThreadLifeCycle, CreatedRunningStartsAfterConstruction) {
  std::atomic<bool> ran{false};
  auto* t = NewThread<TFnThread>([&](TFnThread&) { ran = true; }, false);
  t->WaitFor();
  EXPECT_TRUE(ran.load());
  t->Free();
}

TEST(TThreadLifeCycle, NeverStartedThreadIsFreedWithoutRunning) {
  std::atomic<bool> ran{false};
  auto* t = new TFnThread([&](TFnThread&) { ran = true; });
  // Free must also cope with a thread whose body never began: it returns here without running the
  // body first.
  t->Free();
  EXPECT_FALSE(ran.load());
}

TEST(TThreadLifeCycle, FreeTerminatesAndJoinsALoopingThread) {
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  auto* t = NewThread<TFnThread>(
      [&](TFnThread& self) {
        while (!self.Terminated()) {
          ++passes;
          std::this_thread::sleep_for(1ms);  // paces the passes, as real work would
        }
        ended = true;
      },
      false);
  // Makes sure the loop has really been entered, so that Free meets a running body and not one
  // that has yet to begin.
  ASSERT_TRUE(Eventually([&] { return passes.load() > 0; }));
  t->Free();
  // Checked without a further wait: ended is set after the loop, so it is true here only if Free
  // both asked the loop to stop and waited for the body to finish.
  EXPECT_TRUE(ended.load());
}

TEST(TThreadLifeCycle, SelfParkedThreadWakesOnResumeAndOnFree) {
  std::atomic<int> wakes{0};
  auto* t = NewThread<TFnThread>(
      [&](TFnThread& self) {
        while (!self.Terminated()) {
          self.Suspend();
          // Counts returns from Suspend, not calls to it, so the count is still 0 while the thread
          // is parked for the first time.
          ++wakes;
        }
      },
      false);
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  EXPECT_EQ(wakes.load(), 0);
  t->Resume();
  // The count alone would not do: it rises before the thread parks again, and Start on a thread
  // that is still running raises EThread.
  ASSERT_TRUE(Eventually([&] { return wakes.load() == 1 && t->Suspended(); }));
  t->Start();  // Start also wakes a parked thread
  ASSERT_TRUE(Eventually([&] { return wakes.load() == 2 && t->Suspended(); }));
  t->Free();  // terminates and wakes it
  // The third wake comes from Free: Suspend returns, the count goes from 2 to 3, and only then
  // does the loop test Terminated and end.
  EXPECT_EQ(wakes.load(), 3);
}

TEST(TThreadLifeCycle, MisuseRaisesEThread) {
  std::atomic<bool> stop{false};
  auto* t = NewThread<TFnThread>(
      [&](TFnThread&) {
        while (!stop) std::this_thread::sleep_for(1ms);  // a thread that runs until told
      },
      false);
  EXPECT_THROW(t->Start(), EThread);    // running
  EXPECT_THROW(t->Suspend(), EThread);  // not its own thread
  stop = true;
  t->Free();
}

TEST(TThreadLifeCycle, ExceptionInExecuteIsKeptAndDoesNotEscape) {
  auto* t = NewThread<TFnThread>([](TFnThread&) { throw EConvertError("boom"); }, false);
  t->WaitFor();
  ASSERT_TRUE(t->FatalException());
  EXPECT_EQ(t->FatalExceptionMessage(), "boom");
  // Rethrowing shows that the stored exception keeps its own type, not just its message.
  EXPECT_THROW(std::rethrow_exception(t->FatalException()), EConvertError);
  t->Free();
}

TEST(TThreadLifeCycle, FreeOnTerminateThreadFreesItselfAfterOnTerminate) {
  struct TTracked : TFnThread {
    using TFnThread::TFnThread;
    // Must be set before the object dies, because the destructor writes through it without a
    // check. The flag lives in the test, as the object can no longer be asked once it has freed
    // itself.
    std::atomic<bool>* Destroyed = nullptr;
    ~TTracked() override { *Destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<bool> terminated{false};
  auto* t = new TTracked([](TFnThread&) {});
  t->Destroyed = &destroyed;
  // Set before Start, along with the handler: once started, the thread may end and delete itself
  // at any moment, so the test does not dereference t afterwards.
  t->FreeOnTerminate = true;
  t->OnTerminate = [&](TObject* sender) {
    EXPECT_EQ(sender, t);
    terminated = true;
  };
  t->Start();
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  // Needs no wait of its own: destruction was already seen, and OnTerminate has to come before it.
  EXPECT_TRUE(terminated.load());
}

TEST(TThreadLifeCycle, CurrentThreadAndCheckTerminated) {
  TThread* seen = nullptr;
  bool terminatedSeen = false;
  auto* t = new TFnThread([&](TFnThread& self) {
    seen = TThread::CurrentThread();
    // The thread terminates itself, which only raises the flag: the body goes on, and the static
    // CheckTerminated on the next line finds that flag through the current thread.
    self.Terminate();
    terminatedSeen = TThread::CheckTerminated();
  });
  t->Start();
  t->WaitFor();
  EXPECT_EQ(seen, t);
  EXPECT_TRUE(terminatedSeen);
  // The test's own thread was not created as a TThread, so there is no object to return.
  EXPECT_EQ(TThread::CurrentThread(), nullptr);
  t->Free();
}

TEST(ThreadNames, CutTo15BytesWithoutSplittingUtf8) {
  struct Case {
    String in, out;
  } cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"IdCustomTCPServer Listener #1", "IdCustomTCPServ"},
      {"12345678901234\xC3\xA9", "12345678901234"},  // é would straddle byte 15
      {"1234567890123\xC3\xA9xyz", "1234567890123\xC3\xA9"},
  };
  // The limit counts bytes, not characters. With 14 ASCII bytes before it, the two-byte é would
  // fill bytes 15 and 16 and is dropped whole; with 13 it fills bytes 14 and 15 and stays, while
  // xyz goes.
  for (const auto& c : cases) EXPECT_EQ(CutThreadName(c.in), c.out) << c.in;
}

TEST(ThreadNames, OSThreadGetsTheCutName) {
  String osName;
  auto* t = new TFnThread([&](TFnThread&) {
    NameCurrentThread("IdCustomTCPServer Listener #2");
    // Read back inside the body, since the name belongs to the calling thread.
    osName = CurrentThreadOSName();
  });
  t->Start();
  t->WaitFor();
  t->Free();
  EXPECT_EQ(osName, "IdCustomTCPServ");
}

// ---- stack size ----------------------------------------------------------------------

// The stack the calling thread runs on, as the OS reports it.
struct TStackSeen {
  size_t Size = 0;
  bool HereInside = false;  // a local of the caller lies inside it
  bool IdMatches = false;   // ThreadID() is the thread's own id
};

// Runs one thread with the given stack size and returns what it saw of its own stack. If the
// attributes can't be read, the result keeps its zero and false values, which fail the callers'
// checks.
TStackSeen RunAndSeeStack(size_t stackSize) {
  TStackSeen seen;
  auto* t = new TFnThread([&](TFnThread& self) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    const char here = 0;
    auto* p = &here;
    seen.Size = size;
    // The stack covers low up to but not including low + size, with low its lowest address,
    // whichever way it grows.
    seen.HereInside = p >= static_cast<char*>(low) && p < static_cast<char*>(low) + size;
    seen.IdMatches = self.ThreadID() == std::this_thread::get_id();
  });
  t->SetStackSize(stackSize);
  t->Start();
  t->WaitFor();
  t->Free();
  return seen;
}

TEST(TThreadStack, RunsOnAStackOfTheSetSize) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: adding page - 1 before the division carries a partial page to the
  // next one and leaves an exact multiple alone.
  const size_t minimum = (size_t(PTHREAD_STACK_MIN) + page - 1) / page * page;
  // glibc may hand out a cached stack up to four times the size asked for;
  // the sizes stay below a quarter of the 8 MiB default, so a thread on the
  // default stack fails the check.
  struct Case {
    size_t Asked, Expected;
  } cases[] = {
      {1, minimum},                                 // raised to the OS minimum
      {256 * 1024 + 100, 256 * 1024 + page},        // whole pages
      {1536 * 1024, 1536 * 1024},
  };
  for (const auto& c : cases) {
    const TStackSeen seen = RunAndSeeStack(c.Asked);
    EXPECT_GE(seen.Size, c.Expected) << c.Asked;
    // Sanitizers raise a tiny stack to fit their own thread data.
    if (c.Asked != 1) {
      // For the largest case the bound is 4 * 1.5 MiB = 6 MiB, still under the 8 MiB default, so a
      // size that was ignored would show.
      EXPECT_LE(seen.Size, 4 * c.Expected) << c.Asked;
    }
    EXPECT_TRUE(seen.HereInside) << c.Asked;
    EXPECT_TRUE(seen.IdMatches) << c.Asked;
  }
}

TEST(TThreadStack, ZeroKeepsTheSystemDefault) {
  size_t plain = 0;
  // A bare std::thread supplies the reference value: the default is measured on this system, not
  // assumed. A failed assertion leaves only the lambda, and plain then stays 0.
  std::thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &plain);
    pthread_attr_destroy(&attr);
  }).join();
  const TStackSeen seen = RunAndSeeStack(0);
  EXPECT_EQ(seen.Size, plain);
  EXPECT_TRUE(seen.HereInside);
  EXPECT_TRUE(seen.IdMatches);
}

TEST(TThreadStack, SizeCannotChangeOnceStarted) {
  std::atomic<bool> stop{false};
  auto* t = new TFnThread([&](TFnThread&) {
    while (!stop) std::this_thread::sleep_for(1ms);  // a thread that runs until told
  });
  t->SetStackSize(512 * 1024);
  t->Start();
  EXPECT_THROW(t->SetStackSize(1024 * 1024), EThread);
  // The refused call must leave the earlier setting of 512 KiB untouched.
  EXPECT_EQ(t->StackSize(), 512u * 1024);
  stop = true;
  t->Free();
}

// ---- main-thread queue --------------------------------------------------------------

TEST(MainThreadQueue, QueuedCallsRunOnTheMainThreadInArrivalOrder) {
  ASSERT_TRUE(IsMainThread());
  std::vector<int> order;
  std::vector<TThreadID> ran;
  auto* t = new TFnThread([&](TFnThread&) {
    for (int i = 0; i < 3; ++i)
      Queue([&order, &ran, i] {
        // i is captured by value because the call runs later, when the loop variable has moved on
        // or is gone. The vectors need no lock, as only the main thread touches them.
        order.push_back(i);
        ran.push_back(std::this_thread::get_id());
      });
  });
  t->Start();
  t->WaitFor();  // drains on the main thread
  t->Free();
  CheckSynchronize();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : ran) EXPECT_EQ(id, MainThreadID());
  EXPECT_EQ(QueuedCallCount(), 0u);
}

TEST(MainThreadQueue, SynchronizeWaitsAndRaisesAgainInTheCaller) {
  std::atomic<bool> done{false};
  String caught;
  TThreadID ranOn;
  auto* t = new TFnThread([&](TFnThread&) {
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      // The lambda throws on the main thread, yet the exception surfaces here in the worker, where
      // the catch below receives it.
      Synchronize([] { throw EConvertError("'x' is not a valid integer value"); });
    } catch (const EConvertError& e) {
      caught = e.Message();
    }
    done = true;
  });
  t->Start();
  // Drains while it waits; without that the worker would stay blocked in its first Synchronize and
  // done would never be set.
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  t->Free();
  EXPECT_EQ(ranOn, MainThreadID());
  EXPECT_EQ(caught, "'x' is not a valid integer value");
}

TEST(MainThreadQueue, SynchronizeOnTheMainThreadRunsInline) {
  int n = 0;
  Synchronize([&] { ++n; });
  // Already 1 with no drain in between, so the call did not go through the queue.
  EXPECT_EQ(n, 1);
  EXPECT_THROW(Synchronize([] { throw EListError("x"); }), EListError);
}

// A thread inside Synchronize while the main thread waits for it: WaitFor
// drains the queue instead of deadlocking.
TEST(MainThreadQueue, WaitForOnTheMainThreadDrainsTheQueue) {
  std::atomic<int> calls{0};
  auto* t = new TFnThread([&](TFnThread&) {
    for (int i = 0; i < 5; ++i) Synchronize([&] { ++calls; });
  });
  t->Start();
  t->WaitFor();
  EXPECT_EQ(calls.load(), 5);
  t->Free();
}

TEST(MainThreadQueue, CheckSynchronizeRaisesOffTheMainThread) {
  bool raised = false;
  auto* t = new TFnThread([&](TFnThread&) {
    try {
      CheckSynchronize();
    } catch (const EThread&) {
      raised = true;
    }
  });
  t->Start();
  t->WaitFor();
  t->Free();
  EXPECT_TRUE(raised);
}

TEST(MainThreadQueue, CallQueuedForAFreedComponentDoesNothing) {
  auto* c = new TComponent(nullptr);
  std::atomic<bool> ran{false};
  Queue([&] { ran = true; }, c);
  EXPECT_EQ(QueuedCallCount(), 1u);
  // Freeing the component that was given as owner takes its pending call out of the queue, so the
  // count drops to 0 before any drain.
  c->Free();
  EXPECT_EQ(QueuedCallCount(), 0u);
  CheckSynchronize();
  EXPECT_FALSE(ran.load());
}

TEST(MainThreadQueue, SynchronousCallerOfARemovedOwnerReturns) {
  // Only its address matters: it serves as the key that ties the call to RemoveQueuedEvents.
  int owner = 0;
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  auto* t = new TFnThread([&](TFnThread&) {
    Synchronize([&] { ran = true; }, &owner);
    returned = true;
  });
  t->Start();
  // Without draining: the call must stay queued.
  Eventually([] { return QueuedCallCount() > 0; }, nyx::testing::kFailAfterMs, false);
  ASSERT_EQ(QueuedCallCount(), 1u);
  // Dropping the call must also release the worker blocked on it, or the WaitFor below would not
  // return.
  RemoveQueuedEvents(&owner);
  t->WaitFor();
  t->Free();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran.load());
}

TEST(MainThreadQueue, QueuedExceptionReachesCheckSynchronizeAndLaterCallsStay) {
  Queue([] { throw EListError("first"); });
  bool second = false;
  Queue([&] { second = true; });
  EXPECT_THROW(CheckSynchronize(), EListError);
  // The first call's exception ends that drain at once; the second call stays queued and runs in
  // the next CheckSynchronize.
  EXPECT_FALSE(second);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(second);
}

TEST(MainThreadQueue, WakeHookHearsOfNewCalls) {
  std::atomic<int> wakes{0};
  SetWakeMainThread([&] { ++wakes; });
  Queue([] {});
  // Cleared before the test ends because the hook refers to the local counter.
  SetWakeMainThread(nullptr);
  EXPECT_EQ(wakes.load(), 1);
  // Runs the empty call still pending, so that later tests which count queued calls start from an
  // empty queue.
  CheckSynchronize();
}

TEST(MainThreadQueue, OnTerminateRunsOnTheMainThreadWhenALoopIsInstalled) {
  SetMainLoopInstalled(true);
  TThreadID ranOn;
  auto* t = new TFnThread([](TFnThread&) {});
  t->OnTerminate = [&](TObject*) { ranOn = std::this_thread::get_id(); };
  t->Start();
  // Waiting on the main thread also drains the queue, which lets the handler run here while the
  // worker finishes.
  t->WaitFor();
  t->Free();
  SetMainLoopInstalled(false);
  EXPECT_EQ(ranOn, MainThreadID());
}

}  // namespace
}  // namespace nyx
