// The framework's thread: a named OS thread that runs passes of Run between
// per-pass hooks, can be stopped and started again without being destroyed,
// parks itself when stopped (smSuspend) and keeps the message and class of
// the exception that ended it. TIdThreadWithTask runs a TIdTask instead of
// its own Run: the per-connection thread of the TCP server.
//
// The stop state (itoStopped, terminated, parked) changes only under the
// thread's own lock; the thread parks only itself. An exception that ends
// the thread is handed to HandleTerminatingException (OnException, the
// task's exception hook) before the clean-up releases the yarn, so a
// scheduler's wait for its yarns also waits for those hooks. The thread owns its yarn,
// its Data (itoDataOwner) and, with a task, the task. Free() from another
// thread terminates, wakes and joins it. The OS name is cut to 15 bytes;
// Name keeps the whole text.
//
// A thread that was never started is never started to be ended: freeing it,
// or TerminateAndWaitFor, only drops it (the OS may refuse a new thread).
//
// Raises EIdThreadTerminateAndWaitFor for TerminateAndWaitFor on a thread
// that frees itself; Start raises EThread when no OS thread can be made.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "framework/nyxIdException.h"
#include "framework/nyxIdTask.h"
#include "framework/nyxIdYarn.h"
#include "platform/EnumSet.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdThreadException, EIdException);
NYX_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException);

inline constexpr const char* RSThreadTerminateAndWaitFor =
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads";
inline constexpr const char* RSUnknownThreadName = "IdThread (unknown)";

enum TIdThreadStopMode : uint8_t { smTerminate, smSuspend };
enum TIdThreadOption : uint8_t { itoStopped, itoReqCleanup, itoDataOwner, itoTag };
using TIdThreadOptions = TSet<TIdThreadOption>;

// Calls fn with the exception in flight as an Exception (a foreign exception
// is wrapped with its what() text). Use inside a catch block only.
void WithCurrentException(const std::function<void(const Exception&)>& fn);

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* AThread, const Exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

class TIdThread : public TThread {
  NYX_CLASSNAME(TIdThread)
 public:
  explicit TIdThread(bool ACreateSuspended = true, const String& AName = "", bool ALoop = true);
  ~TIdThread() override;
  void BeforeDestruction() override;

  virtual void Start();
  // Makes the OS thread of a thread never started, which parks before its
  // first pass until Start: a thread kept ready so that handing it work
  // never waits for the OS. Raises EThread as Start does.
  void StartParked();
  virtual void Stop();
  void Terminate() override;
  virtual void TerminateAndWaitFor();

  // Terminated, itoStopped or parked (or already being destroyed).
  bool Stopped();
  // Sleeps AMSec in 10 ms steps, ending early once Stopped().
  void SleepUnlessStopped(uint32_t AMSec);
  // The next pause of a back-off after repeated failures: 10 ms, then
  // doubled each time up to 1 s.
  static uint32_t NextBackOff(uint32_t APrevious) {
    return APrevious == 0 ? 10 : std::min<uint32_t>(APrevious * 2, 1000);
  }

  TObject* Data() const { return FData; }
  void SetData(TObject* AData) { FData = AData; }
  bool Loop() const { return FLoop; }
  void SetLoop(bool value) { FLoop = value; }
  const String& Name() const { return FName; }
  void SetName(const String& value) { FName = value; }
  TIdThreadStopMode StopMode() const { return FStopMode; }
  void SetStopMode(TIdThreadStopMode value) { FStopMode = value; }
  TIdThreadOptions Options();
  const String& TerminatingException() const { return FTerminatingException; }
  const String& TerminatingExceptionClass() const { return FTerminatingExceptionClass; }
  // Owned; set by the yarn itself.
  TIdYarn* Yarn() const { return FYarn; }
  void SetYarn(TIdYarn* AYarn) { FYarn = AYarn; }

  TIdExceptionThreadEvent OnException;
  TIdNotifyThreadEvent OnStopped;

  // Live TIdThread objects in the process.
  static int32_t LiveCount();
  // For tests: the next ACount starts of threads that were never started
  // raise EThread as a failed OS thread creation does; 0 ends that.
  static void SetStartFailures(int32_t ACount);

 protected:
  void Execute() override;
  virtual void AfterRun() {}
  virtual void AfterThreadLoop() {}
  virtual void BeforeThreadLoop() {}
  virtual void PrepareRunPass() {}
  virtual void CleanupAfterRun();
  virtual void HandleTerminatingException(const Exception& AException);
  virtual void NotifyStopped();
  // True: the pass goes on after Run raised.
  virtual bool HandleRunError(const Exception& AException);
  virtual void Run() = 0;

  // Inside a catch block: records the exception that ends the thread, hands
  // it to HandleTerminatingException and terminates.
  void TerminatingExceptionCaught();
  void IncludeOption(TIdThreadOption o);
  void ExcludeOption(TIdThreadOption o);
  bool HasOption(TIdThreadOption o);

  TObject* FData = nullptr;
  std::unique_ptr<TCriticalSection> FLock;
  bool FLoop;
  String FName;
  TIdThreadStopMode FStopMode = smTerminate;
  TIdThreadOptions FOptions;
  String FTerminatingException;
  String FTerminatingExceptionClass;
  TIdYarn* FYarn = nullptr;

 private:
  // Under FLock: itoStopped and its lock-free copy change together.
  void SetStopAsked(bool AAsked);
  bool StoppedWhileRunning() const;

  std::atomic<bool> FLockGone{false};
  std::atomic<bool> FStopAsked{false};
};

class TIdThreadWithTask : public TIdThread {
  NYX_CLASSNAME(TIdThreadWithTask)
 public:
  // A suspended looping thread holding the task (owned; may be nullptr).
  explicit TIdThreadWithTask(TIdTask* ATask = nullptr, const String& AName = "");
  ~TIdThreadWithTask() override;
  void BeforeDestruction() override;

  TIdTask* Task() const { return FTask; }
  // Frees the previous task.
  void SetTask(TIdTask* ATask);
  // Gives the task back to the caller without freeing it (a yarn that could
  // not be started leaves its task with whoever tried to start it).
  TIdTask* TakeTask();

 protected:
  void AfterRun() override;
  // Under a scheduler: frees the task, then releases the yarn.
  void CleanupAfterRun() override;
  void PrepareRunPass() override;
  void HandleTerminatingException(const Exception& AException) override;
  void Run() override;

  TIdTask* FTask = nullptr;
};

// Makes a thread for a scheduler: ThreadClass.
using TIdThreadWithTaskClass = std::function<TIdThreadWithTask*(TIdTask* ATask, const String& AName)>;

}  // namespace nyx
