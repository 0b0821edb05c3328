/*
 * Drives worker threads through their life cycle: start, repeated runs, stop, parking or ending,
 * error handling and clean-up. A counting subclass records how often its hooks are called, and a
 * recording task logs the order of the task hooks, so the tests can compare both with what a start
 * and stop should cause. Threads are created suspended, configured, and then started. Because Stop
 * does not wait for the worker, the tests poll for the expected state or wait for the thread to
 * end before they check results.
 */
#include "framework/nyxIdThread.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace nyx {
namespace {

using namespace std::chrono_literals;

using nyx::testing::Eventually;

// Turns the thread's hooks into counters. A pass begins with PrepareRunPass, calls Run once or in
// a loop, and ends with AfterRun. The counters are atomic because the test reads them while the
// worker runs; the two callbacks are not guarded, so set them before Start.
class TCountingThread : public TIdThread {
 public:
  using TIdThread::TIdThread;
  std::atomic<int> Runs{0}, Passes{0}, AfterRuns{0}, Cleanups{0};
  std::function<void(TCountingThread&)> OnRun;
  std::function<bool(const Exception&)> OnRunError;
  // Written by the worker in its first Run without a lock, so read it after WaitFor.
  String OSName;

 protected:
  void PrepareRunPass() override { ++Passes; }
  void Run() override {
    if (OSName.empty()) OSName = CurrentThreadOSName();
    ++Runs;
    if (OnRun) OnRun(*this);
    std::this_thread::sleep_for(1ms);  // paces the passes, as real work would
  }
  void AfterRun() override { ++AfterRuns; }
  void CleanupAfterRun() override {
    ++Cleanups;
    TIdThread::CleanupAfterRun();
  }
  // Returning true means the error is dealt with and the loop goes on; without a callback the base
  // class decides, and the thread ends.
  bool HandleRunError(const Exception& e) override {
    return OnRunError ? OnRunError(e) : TIdThread::HandleRunError(e);
  }
};

TEST(TIdThreadStop, SuspendModeParksAndStartResumes) {
  auto* t = new TCountingThread(true, "parker");
  t->SetStopMode(smSuspend);
  EXPECT_TRUE(t->Stopped());
  t->Start();
  ASSERT_TRUE(Eventually([&] { return t->Runs.load() > 0; }));
  t->Stop();
  // Stop returns while the worker may still be inside Run, so the run count is stable to read once
  // the thread has parked.
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  EXPECT_FALSE(t->Terminated());
  EXPECT_TRUE(t->Stopped());
  int runs = t->Runs.load();
  std::this_thread::sleep_for(20ms);  // a window for an absence: a parked thread gives no sign
  EXPECT_EQ(t->Runs.load(), runs) << "a parked thread runs nothing";
  EXPECT_EQ(t->AfterRuns.load(), 1);
  t->Start();
  ASSERT_TRUE(Eventually([&] { return t->Runs.load() > runs; }));
  // Two starts make two passes, however many times Run was called in them.
  EXPECT_EQ(t->Passes.load(), 2);
  t->TerminateAndWaitFor();
  EXPECT_TRUE(t->Finished());
  t->Free();
}

TEST(TIdThreadStop, TerminateModeEndsTheThread) {
  auto* t = new TCountingThread(true, "ender");
  t->Start();
  ASSERT_TRUE(Eventually([&] { return t->Runs.load() > 0; }));
  t->Stop();
  // Terminated is already true when Stop returns, while Finished has to be waited for until the
  // worker has left its body.
  EXPECT_TRUE(t->Terminated());
  ASSERT_TRUE(Eventually([&] { return t->Finished(); }));
  EXPECT_EQ(t->AfterRuns.load(), 1);
  EXPECT_EQ(t->Cleanups.load(), 1);
  t->Free();
}

TEST(TIdThreadStop, TerminateAndWaitForReturnsForAParkedThread) {
  auto* t = new TCountingThread(true, "parked");
  t->SetStopMode(smSuspend);
  t->Start();
  t->Stop();
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  // The parked thread has to be woken to end, or this wait would hang.
  t->TerminateAndWaitFor();
  EXPECT_TRUE(t->Finished());
  t->Free();
}

TEST(TIdThreadStop, TerminateAndWaitForRefusesSelfFreeingThreads) {
  auto* t = new TCountingThread(true, "x");
  // A thread that frees itself may be gone while a caller still waits on it, so the call must
  // throw instead of waiting.
  t->FreeOnTerminate = true;
  try {
    t->TerminateAndWaitFor();
    FAIL();
  } catch (const EIdThreadTerminateAndWaitFor& e) {
    EXPECT_STREQ(e.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  // Gives the object, which was never started, back to the test to free.
  t->FreeOnTerminate = false;
  t->Free();
}

TEST(TIdThreadErrors, ExceptionFromRunEndsTheThreadAfterTheHooks) {
  auto* t = new TCountingThread(true, "failing");
  t->OnRun = [](TCountingThread&) { throw EIdException("run failed"); };
  String heard;
  t->OnException = [&](TIdThread*, const Exception& e) { heard = e.Message(); };
  t->Start();
  // This thread loops by default and nobody calls Stop, so the wait can return because the
  // exception ended it.
  t->WaitFor();
  EXPECT_EQ(t->Runs.load(), 1);
  EXPECT_EQ(t->AfterRuns.load(), 1);
  EXPECT_EQ(t->Cleanups.load(), 1);
  EXPECT_EQ(t->TerminatingException(), "run failed");
  EXPECT_EQ(t->TerminatingExceptionClass(), "EIdException");
  EXPECT_EQ(heard, "run failed");
  EXPECT_TRUE(t->Terminated());
  EXPECT_FALSE(t->FatalException()) << "nothing escapes the body";
  t->Free();
}

TEST(TIdThreadErrors, HandledRunErrorKeepsThePassGoing) {
  auto* t = new TCountingThread(true, "tolerant");
  t->OnRun = [](TCountingThread& self) {
    // Runs is raised before this callback, so calls 1 and 2 throw and call 3 is the first to
    // succeed; reaching 5 shows the loop outlived both errors.
    if (self.Runs.load() < 3) throw EIdException("again");
  };
  t->OnRunError = [](const Exception&) { return true; };
  t->Start();
  ASSERT_TRUE(Eventually([&] { return t->Runs.load() >= 5; }));
  EXPECT_EQ(t->Passes.load(), 1);
  EXPECT_TRUE(t->TerminatingException().empty());
  t->TerminateAndWaitFor();
  t->Free();
}

// The system keeps 15 characters of a thread name: the 18 of "IdThread (unknown)" become "IdThread
// (unkno", while Name() still returns the full text.
TEST(TIdThreadNames, EmptyNameAndOSNameCut) {
  struct Case {
    String name, full, os;
  } cases[] = {
      {"", "IdThread (unknown)", "IdThread (unkno"},
      {"IdCustomTCPServer Listener #1", "IdCustomTCPServer Listener #1", "IdCustomTCPServ"},
      {"short", "short", "short"},
  };
  for (const auto& c : cases) {
    auto* t = new TCountingThread(true, c.name, false);
    // Stopping from inside Run, in the default terminate mode, ends the thread so that WaitFor
    // returns.
    t->OnRun = [](TCountingThread& self) { self.Stop(); };
    t->Start();
    t->WaitFor();
    EXPECT_EQ(t->Name(), c.full);
    EXPECT_EQ(t->OSName, c.os);
    t->Free();
  }
}

TEST(TIdThreadLoop, WithoutLoopRunIsCalledOncePerPass) {
  auto* t = new TCountingThread(true, "once", false);
  t->SetStopMode(smSuspend);
  t->OnRun = [](TCountingThread& self) { self.Stop(); };
  t->Start();
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  EXPECT_EQ(t->Runs.load(), 1);
  t->Start();
  // Suspended alone could still be true from the first park, before the thread wakes; requiring
  // the second run as well rules that out.
  ASSERT_TRUE(Eventually([&] { return t->Runs.load() == 2 && t->Suspended(); }));
  EXPECT_EQ(t->Passes.load(), 2);
  t->Free();
}

TEST(TIdThreadLoop, DataIsFreedByTheCleanupWhenOwned) {
  struct TProbe : TObject {
    std::atomic<bool>* Gone;
    ~TProbe() override { *Gone = true; }
  };
  std::atomic<bool> gone{false};
  auto* t = new TCountingThread(true, "data", false);
  auto* probe = new TProbe;
  probe->Gone = &gone;
  t->SetData(probe);
  t->OnRun = [](TCountingThread& self) { self.Stop(); };
  t->Start();
  t->WaitFor();
  EXPECT_TRUE(gone.load());
  // The pointer is cleared along with the object, so freeing the thread cannot delete it a second
  // time.
  EXPECT_EQ(t->Data(), nullptr);
  t->Free();
}

class TRecordingTask : public TIdTask {
 public:
  // The log and the mutex are held by reference and must outlive the task. A runs value of -1
  // makes Run throw; a positive one is the number of runs wanted.
  TRecordingTask(std::vector<String>& log, std::mutex& m, int runs) : TIdTask(nullptr), FLog(log), FM(m), FRuns(runs) {}

 protected:
  void BeforeRun() override { Add("before"); }
  bool Run() override {
    Add("run");
    if (FRuns == -1) throw EIdException("task failed");
    // With 2, the first call leaves 1 and returns true, the second leaves 0 and returns false,
    // which ends the loop.
    return --FRuns > 0;
  }
  void AfterRun() override { Add("after"); }
  void HandleException(const Exception& e) override { Add("exception " + e.Message()); }

 private:
  void Add(const String& s) {
    std::lock_guard<std::mutex> g(FM);
    FLog.push_back(s);
  }
  std::vector<String>& FLog;
  std::mutex& FM;
  int FRuns;
};

// When Run throws, AfterRun still comes first and HandleException second, so the task's closing
// step is not skipped by an error.
TEST(TIdThreadWithTaskRuns, HooksInOrderAndStopWhenRunSaysSo) {
  struct Case {
    int runs;
    std::vector<String> log;
  } cases[] = {
      {2, {"before", "run", "run", "after"}},
      {-1, {"before", "run", "after", "exception task failed"}},
  };
  for (const auto& c : cases) {
    std::vector<String> log;
    std::mutex m;
    auto* t = new TIdThreadWithTask(new TRecordingTask(log, m, c.runs), "task");
    t->Start();
    t->WaitFor();
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(t->Task()->BeforeRunDone());
    t->Free();
  }
}

TEST(TIdThreadBackOff, DoublesFromTenMillisecondsUpToOneSecond) {
  std::vector<uint32_t> seen;
  // Feeds each result back in as the next pause, starting from 0, which gives 10. Doubling 640
  // would give 1280, so the cap makes it 1000, and it stays there.
  for (uint32_t pause = 0, i = 0; i < 9; ++i) seen.push_back(pause = TIdThread::NextBackOff(pause));
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(TIdThreadBackOff, SleepEndsAtOnceForAStoppedThread) {
  auto* t = new TCountingThread(true, "sleeper");  // made suspended: stopped
  ASSERT_TRUE(t->Stopped());
  auto start = std::chrono::steady_clock::now();
  // The test's own thread does the sleeping here; t, never started, just supplies the stopped
  // state. The request is for an hour, so finishing within the generous 60 seconds proves it was
  // cut short.
  t->SleepUnlessStopped(3600000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  t->Free();
}

}  // namespace
}  // namespace nyx
