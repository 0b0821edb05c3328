// Schedulers that give every task a thread of its own, and their yarn.
// TIdYarnOfThread ties a TIdThreadWithTask to its scheduler: the thread owns
// the yarn; freeing the yarn calls the scheduler's ReleaseYarn.
// TIdSchedulerOfThread makes the threads (ThreadClass, named "<Name> User",
// on stacks of ThreadStackSize bytes) and enforces MaxThreads. Raises
// EIdSchedulerMaxThreadsExceeded "The maximum number of threads for this
// scheduler is exceeded." and EIdException "Thread must be specified for the
// scheduler.". Any thread may call it.
#pragma once

#include <atomic>
#include <cstddef>

#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdScheduler.h"
#include "framework/nyxIdThread.h"
#include "platform/Sanitizers.h"

namespace nyx {

inline constexpr const char* RSchedMaxThreadEx =
    "The maximum number of threads for this scheduler is exceeded.";
inline constexpr const char* RSThreadSchedulerThreadRequired = "Thread must be specified for the scheduler.";

// The stack of a connection thread. A WebSocket connection reading deflated
// frames peaks at 28 KiB, its static TLS included; 256 KiB leaves room for
// the application's handlers. ASan's frames are larger (36 KiB measured): four
// times as much. TSan keeps about 775 KiB of thread state in static TLS,
// which glibc carves from the thread's stack: 2 MiB there.
#if defined(NYX_THREAD_SANITIZER)
inline constexpr size_t IdDefaultThreadStackSize = 2 * 1024 * 1024;
#elif defined(NYX_ADDRESS_SANITIZER)
inline constexpr size_t IdDefaultThreadStackSize = 1024 * 1024;
#else
inline constexpr size_t IdDefaultThreadStackSize = 256 * 1024;
#endif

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
  // Stack of the threads made from now on, in bytes; 0 is the system default
  // (8 MiB of address space a thread), for handlers that need deep stacks.
  size_t ThreadStackSize = IdDefaultThreadStackSize;
  TIdThreadWithTaskClass ThreadClass;

  virtual TIdThreadWithTask* NewThread();
  virtual TIdYarnOfThread* NewYarn(TIdThreadWithTask* AThread);
  // Gives the task to the yarn's thread and starts it. When the thread
  // cannot start, the task is the caller's again and the error propagates.
  void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
  void TerminateYarn(TIdYarn* AYarn) override;

 protected:
  // Raises EIdSchedulerMaxThreadsExceeded when MaxThreads yarns and the
  // waiting one are active.
  void CheckThreadLimit();
  // A new suspended thread of ThreadClass with the priority and stack set.
  TIdThreadWithTask* MakeThread();
  // Ends a thread whose yarn is gone: marked to free itself when called on
  // that thread, else woken, joined and freed (never started when it never
  // ran).
  static void DisposeThread(TIdThreadWithTask* AThread);
  // NewYarn for the thread, added to ActiveYarns; the thread is disposed of
  // when that fails.
  TIdYarn* AddYarnFor(TIdThreadWithTask* AThread);
  // Gives the yarn AThread instead of its thread, which is disposed of.
  static void ReplaceThread(TIdYarnOfThread* AYarn, TIdThreadWithTask* AThread);
  // The first steps of ReleaseYarn: takes the thread from the yarn, removes
  // the yarn from ActiveYarns and clears the thread's Yarn.
  TIdThreadWithTask* DetachThread(TIdYarn* AYarn);

  // Set as the scheduler is freed; a pooled thread ending its task reads it.
  std::atomic<bool> FTerminatedAll{false};
};

}  // namespace nyx
