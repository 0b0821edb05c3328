// Runtime threads: TThread over POSIX threads with the original life cycle,
// and the main-thread call queue.
//
// TThread: created suspended (no OS thread until Start) or running. A thread
// made running starts in AfterConstruction(), because a C++ base constructor
// cannot start a body that calls overrides of a half-built object: make such
// threads with NewThread<T>(...) (or call AfterConstruction() yourself).
// Execute() runs once on the OS thread; what it raises is kept in
// FatalException() and never leaves the thread. Free() on a running thread
// terminates it, wakes it when it parked itself, and waits for it. A
// FreeOnTerminate thread frees itself after Execute and OnTerminate; nobody
// else may free it or wait for it once it is started. A thread parks only
// itself (Suspend() from its own body); Resume()/Start() from any thread wake it.
//
// Main-thread queue: other threads hand calls to the main thread with Queue
// (returns at once) or Synchronize (waits, re-raises in the caller what the
// call raised; inline when called on the main thread). The main thread runs
// them in arrival order from CheckSynchronize(), and also while it waits for
// another thread in TThread::WaitFor, so stopping a server from the main
// thread cannot deadlock against a thread inside Synchronize. Calls queued
// with an owner are dropped by RemoveQueuedEvents(owner); every TComponent
// does that as it is freed, so a call for a freed component does nothing.
// A GUI adapter registers WakeMainThread to be told that calls are waiting.
//
// StackSize (bytes, 0 = the system default) is the size of the stack the OS
// thread is made with; set it before the thread starts. It is set through the
// thread's own attributes, never the process-wide default: thread-per-
// connection servers hold thousands of threads that need far less than the
// default 8 MiB of address space each.
//
// Raises EThread for misuse (Start on a running thread, Suspend from another
// thread, CheckSynchronize off the main thread, SetStackSize once started).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "platform/Objects.h"
#include "platform/SyncObjs.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EThread, Exception);

enum TThreadPriority : uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

using TThreadMethod = std::function<void()>;
using TThreadID = std::thread::id;

// Linux limits thread names to 15 bytes; the name is cut there, never inside a
// UTF-8 sequence.
String CutThreadName(const String& name);
// Names the calling OS thread for debuggers (cut to 15 bytes).
void NameCurrentThread(const String& name);
// The OS name of the calling thread (as the kernel holds it).
String CurrentThreadOSName();

class TThread : public TObject {
  NYX_CLASSNAME(TThread)
 public:
  explicit TThread(bool createSuspended = true);
  ~TThread() override;

  // Starts a thread created running. NewThread calls it.
  virtual void AfterConstruction();
  // Terminates, wakes and waits for a started thread (not on its own thread).
  void BeforeDestruction() override;
  void Free() { TObject::Free(this); }

  // Starts a thread never started, or wakes one that parked itself; raises
  // EThread "Cannot call Start on a running or suspended thread" otherwise.
  void Start();
  // Wakes a parked thread (or starts one never started); nothing otherwise.
  void Resume();
  // Parks the calling thread, which must be this thread, until Resume/Start.
  void Suspend();
  // Sets Terminated; the body is expected to notice it.
  virtual void Terminate();
  // Waits for the body to end and returns ReturnValue. On the main thread it
  // runs queued main-thread calls while it waits.
  int32_t WaitFor();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Never started, or parked by Suspend.
  bool Suspended() const;
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  TThreadID ThreadID() const { return FThreadID; }

  bool FreeOnTerminate = false;
  // Runs after Execute: through Synchronize when a main loop is installed,
  // else on the thread itself.
  std::function<void(TObject* sender)> OnTerminate;
  int32_t ReturnValue() const { return FReturnValue; }
  std::exception_ptr FatalException() const { return FFatalException; }
  // The message of FatalException, or "" when Execute returned normally.
  String FatalExceptionMessage() const;

  // Stored; applied only where the OS lets an ordinary process (best effort).
  TThreadPriority Priority() const { return FPriority; }
  void SetPriority(TThreadPriority value) { FPriority = value; }

  // The stack of the OS thread in bytes; 0 is the system default. A size is
  // raised to the OS minimum and rounded up to whole pages when the thread
  // starts. Raises EThread "Cannot set the stack size of a started thread".
  size_t StackSize() const { return FStackSize; }
  void SetStackSize(size_t bytes);

  // The TThread whose body runs on the calling thread, or nullptr.
  static TThread* CurrentThread();
  static bool CheckTerminated();

  // The main-thread queue, by thread (kept as the original class offers it).
  void Synchronize(const TThreadMethod& method);
  void Queue(const TThreadMethod& method);

 protected:
  virtual void Execute() = 0;
  // Fires OnTerminate.
  virtual void DoTerminate();
  // Runs on the thread that calls Terminate.
  virtual void TerminatedSet() {}
  void SetReturnValue(int32_t value) { FReturnValue = value; }
  // Parks this thread as Suspend does; lockToLeave (held by the caller) is
  // left once the thread counts as suspended, so a waker that takes that lock
  // first can never miss the park.
  void ParkSelf(TCriticalSection* lockToLeave);

 private:
  static void* ThreadProc(void* arg);
  void Launch();
  void JoinOS();
  // Joins the OS thread; when the caller is that thread, the process's
  // reaper thread joins it once it has ended (detached only without one).
  void ReleaseOS();

  pthread_t FHandle{};
  bool FJoinable = false;  // FHandle is an OS thread nobody joined or detached yet
  TThreadID FThreadID;
  size_t FStackSize = 0;
  mutable std::mutex FStateMutex;
  std::condition_variable FStateCond;
  std::mutex FJoinMutex;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  bool FCreateSuspended;
  bool FParked = false;
  int32_t FReturnValue = 0;
  std::exception_ptr FFatalException;
  TThreadPriority FPriority = tpNormal;
};

// Makes a thread of class T and starts it when it was made running.
template <class T, class... Args>
T* NewThread(Args&&... args) {
  T* t = new T(std::forward<Args>(args)...);
  try {
    t->AfterConstruction();
  } catch (...) {
    TObject::Free(t);
    throw;
  }
  return t;
}

// ---- main thread ------------------------------------------------------------------
// The main thread is the one that initialised this module (the process's
// main thread); SetMainThread moves the role, for hosts that run their loop
// elsewhere.
TThreadID MainThreadID();
bool IsMainThread();
void SetMainThread(TThreadID id);

// Appends a call for the main thread and returns. Owner (may be nullptr)
// names the object the call belongs to, for RemoveQueuedEvents.
void Queue(TThreadMethod method, const void* owner = nullptr);
// Runs method on the main thread and waits; inline on the main thread. What
// it raises is raised again here. Dropped calls (RemoveQueuedEvents) return.
void Synchronize(TThreadMethod method, const void* owner = nullptr);
// Main thread only: waits up to timeout ms for calls when none are waiting,
// then runs the calls present, in arrival order. True when any ran. An
// exception from a queued (not synchronised) call propagates from here after
// the rest of the batch is put back.
bool CheckSynchronize(int32_t timeout = 0);
// Drops every waiting call of owner; a synchronous caller among them returns.
// From another thread it also waits until a call of owner running on the main
// thread has finished.
void RemoveQueuedEvents(const void* owner);
// Number of calls waiting.
size_t QueuedCallCount();
// Told (on the queuing thread) whenever a call is added.
void SetWakeMainThread(std::function<void()> wake);

// A main loop that drains the queue is installed: events meant for the main
// thread go there; without one they run on the thread that raises them.
void SetMainLoopInstalled(bool installed);
bool MainLoopInstalled();

}  // namespace nyx
