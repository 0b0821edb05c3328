// Schedulers that give every task a thread of its own, and their yarn.
// TIdYarnOfThread ties a TIdThreadWithTask to its scheduler: the thread owns
// the yarn; freeing the yarn calls the scheduler's ReleaseYarn.
// TIdSchedulerOfThread makes the threads (ThreadClass, named "<Name> User")
// and enforces MaxThreads. Raises EIdSchedulerMaxThreadsExceeded "The maximum
// number of threads for this scheduler is exceeded." and EIdException
// "Thread must be specified for the scheduler.". Any thread may call it.
#pragma once

#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdScheduler.h"
#include "framework/nyxIdThread.h"

namespace nyx {

inline constexpr const char* RSchedMaxThreadEx =
    "The maximum number of threads for this scheduler is exceeded.";
inline constexpr const char* RSThreadSchedulerThreadRequired = "Thread must be specified for the scheduler.";

class TIdSchedulerOfThread;

class TIdYarnOfThread : public TIdYarn {
  NYX_CLASSNAME(TIdYarnOfThread)
 public:
  // Becomes the thread's Yarn.
  TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread);
  // Tells the scheduler (ReleaseYarn).
  ~TIdYarnOfThread() override;

  TIdScheduler* Scheduler() const { return FScheduler; }
  TIdThreadWithTask* Thread() const { return FThread; }
  // Called by a thread being destroyed with its yarn.
  void ForgetThread() { FThread = nullptr; }

 private:
  friend class TIdSchedulerOfThread;
  TIdScheduler* FScheduler;
  TIdThreadWithTask* FThread;
};

class TIdSchedulerOfThread : public TIdScheduler {
  NYX_CLASSNAME(TIdSchedulerOfThread)
 public:
  explicit TIdSchedulerOfThread(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  int32_t MaxThreads = 0;  // 0: no limit
  TThreadPriority ThreadPriority = tpNormal;
  TIdThreadWithTaskClass ThreadClass;

  virtual TIdThreadWithTask* NewThread();
  virtual TIdYarnOfThread* NewYarn(TIdThreadWithTask* AThread);
  // Gives the task to the yarn's thread and starts it. When the thread
  // cannot start, the task is the caller's again and the error propagates.
  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  void TerminateYarn(TIdYarn* AYarn) override;

 protected:
  // Ends a thread whose yarn is gone: marked to free itself when called on
  // that thread, else woken, joined and freed (never started when it never
  // ran).
  static void DisposeThread(TIdThreadWithTask* AThread);
  // NewYarn for the thread, added to ActiveYarns; the thread is disposed of
  // when that fails.
  TIdYarn* AddYarnFor(TIdThreadWithTask* AThread);
  // The first steps of ReleaseYarn: takes the thread from the yarn, removes
  // the yarn from ActiveYarns and clears the thread's Yarn.
  TIdThreadWithTask* DetachThread(TIdYarn* AYarn);

  bool FTerminatedAll = false;
};

}  // namespace nyx
