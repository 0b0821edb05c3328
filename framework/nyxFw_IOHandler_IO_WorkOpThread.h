// Work-operation threads: with them the event engine hands a connection
// whose socket is ready to a small pool and goes back to its port at once;
// the pool's thread runs the connection's task and reports the result to the
// engine (OnExecuteTask), which arms the connection again or releases it.
//
// Each connection is pinned to one thread, chosen at random on its first
// work (the yarn's FThreadId) under the pool's lock, so its tasks run in
// order on that thread. A thread is made parked and starts with its first
// work; an idle thread waits on a condition variable. An entry is taken off
// the queue before its task runs: the report may release the connection and
// free its handler, and a new handler at the same address may be queued
// behind it. Work queued after Terminate is refused (AddWorkOp false).
//
// Thread names are "Thread WorkOp " + i; the OS sees them cut to 15 bytes.
// An Exception raised by a task's run or report is dropped and the thread
// goes on; any other thrown object ends the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdThread.h"
#include "framework/nyxIdYarn.h"

namespace nyx {

inline constexpr const char* RSWorkOpThreadName = "Thread WorkOp ";

using TnyxFw_IO_ExecuteTaskEvent =
    std::function<void(TObject* ASender, TIdIOHandlerSocket* AIOHandler, bool AResult)>;
// Runs the handler's task; false ends the connection.
using TnyxFw_IO_RunTaskEvent = std::function<bool(TIdIOHandlerSocket* AIOHandler)>;
// The connection's yarn, or nullptr for a handler the pool cannot run.
using TnyxFw_IO_HandlerYarnEvent = std::function<TIdYarn*(TIdIOHandlerSocket* AIOHandler)>;

class TnyxFw_IO_WorkOpThread : public TIdThread {
  NYX_CLASSNAME(TnyxFw_IO_WorkOpThread)
 public:
  TnyxFw_IO_WorkOpThread(bool ACreateSuspended, const String& AName, bool ALoop);

  // Queues the handler and starts a parked thread; false once terminated.
  bool AddWorkOp(TIdIOHandlerSocket* AHandler);
  void Terminate() override;
  size_t QueuedCount();

  TnyxFw_IO_ExecuteTaskEvent OnExecuteTask;
  TnyxFw_IO_RunTaskEvent OnRunTask;

 protected:
  void Run() override;

 private:
  std::mutex FQueueLock;
  std::condition_variable FQueued;
  std::deque<TIdIOHandlerSocket*> FWorkOpList;  // under FQueueLock
  bool FStartedOnce = false;                    // under FQueueLock
};

class TnyxFw_IO_WorkOpThreads : public TObject {
  NYX_CLASSNAME(TnyxFw_IO_WorkOpThreads)
 public:
  explicit TnyxFw_IO_WorkOpThreads(int32_t AThreads);
  // Terminates and frees the threads, last first.
  ~TnyxFw_IO_WorkOpThreads() override;

  void Initialize() { FTerminated = false; }
  // Queues the handler on its connection's thread; false when it was not
  // queued (terminated, or no yarn).
  bool AddWorkOp(TIdIOHandlerSocket* AHandler);
  void Terminate();
  virtual void DoExecuteTask(TObject* ASender, TIdIOHandlerSocket* AIOHandler, bool AResult);

  int32_t Count();
  TnyxFw_IO_WorkOpThread* Items(int32_t AIndex);

  TnyxFw_IO_ExecuteTaskEvent OnExecuteTask;
  // Set by the engine for the handler kinds it serves; by default the
  // plain connection handler's.
  TnyxFw_IO_RunTaskEvent OnRunTask;
  TnyxFw_IO_HandlerYarnEvent OnHandlerYarn;

 private:
  std::atomic<bool> FTerminated{false};
  int32_t FThreads;
  std::recursive_mutex FLock;
  std::vector<TnyxFw_IO_WorkOpThread*> FList;  // under FLock
  std::mt19937 FRandom;                        // under FLock
};

}  // namespace nyx
