// TnyxFw_IO_Engine: the event engine that runs a TCP server's accepted
// connections without a thread per connection. Threads engine threads
// ("Thread_IO " + i) wait on one completion port (nyxFw_CompletionPort, on
// epoll by default); each listening socket and each connection is armed one-shot, so a
// connection has at most one notice outstanding and its task runs on one
// thread at a time. This class is abstract: the kinds (nyxFw_IOHandler_IO_IOCP)
// say what a completion does.
//
// Life: Initialize (after Threads, WorkOpThreads and OnException are set)
// makes the port and starts the threads; ListenSocket per binding; once
// StopListening is set, completions are only dropped; Finalize (also run
// when the engine is freed with Free) posts one shutdown per thread,
// waits for them, ends the work-operation pool and frees everything.
//
// Exceptions of an engine step reach OnException with the engine thread;
// the thread goes on. Initialize raises EOSError when the port cannot be made.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "framework/nyxFw_CompletionPort.h"
#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxFw_IOHandler_IO_WorkOpThread.h"
#include "framework/nyxIdBaseComponent.h"
#include "framework/nyxIdThread.h"

namespace nyx {

inline constexpr const char* RSEngineThreadName = "Thread_IO ";
// The value of a posted completion that is a connection's wake-up.
inline constexpr uint64_t IdIOWakeValue = 1;
inline constexpr int32_t IdIOMaxThreads = 64;

class TnyxFw_IO_Engine;

class TnyxFw_IO_EngineThread : public TIdThread {
  NYX_CLASSNAME(TnyxFw_IO_EngineThread)
 public:
  // Made parked; Initialize starts it.
  TnyxFw_IO_EngineThread(TnyxFw_IO_Engine* AEngine, const String& AName);

 protected:
  // One engine step; false ends the thread. An Exception goes to
  // OnException and the loop goes on.
  void Run() override;

  TnyxFw_IO_Engine* FChainEngine;
  TnyxFw_WaitBatch FBatch;  // notices this thread took and has not run yet
};

class TnyxFw_IO_Engine : public TIdBaseComponent {
  NYX_CLASSNAME(TnyxFw_IO_Engine)
 public:
  explicit TnyxFw_IO_Engine(TComponent* AOwner = nullptr);
  ~TnyxFw_IO_Engine() override;
  void BeforeDestruction() override;

  // Clamped and written back: above 64 reads 64, 0 or below 1.
  int32_t Threads();
  void SetThreads(int32_t AValue) { FThreads = AValue; }
  // 0 or below: none, tasks run on the engine threads.
  int32_t WorkOpThreads() const { return FWorkOpThreads; }
  void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
  // Ms after its accept at which a connection that sent nothing runs its
  // task once all the same (so a silent peer can be timed out); 0: never.
  int32_t FirstInputTimeOut() const { return FFirstInputTimeOut; }
  void SetFirstInputTimeOut(int32_t AValue) { FFirstInputTimeOut = AValue; }
  bool StopListening() const { return FStopListening.load(std::memory_order_acquire); }
  virtual void SetStopListening(bool AValue) { FStopListening.store(AValue, std::memory_order_release); }
  TnyxFw_CompletionPort* CompletionPort() const { return FCompletionPort.get(); }
  // For notices that may come after the engine stopped (a queue's drain).
  std::weak_ptr<TnyxFw_CompletionPort> PortRef() const { return FCompletionPort; }
  TnyxFw_IO_WorkOpThreads* WorkOpThreadList() const { return FWorkOp_ThreadList.get(); }
  // The engine threads, in creation order (for inspection).
  const std::vector<TnyxFw_IO_EngineThread*>& ThreadList() const { return FThreadList; }

  TIdExceptionThreadEvent OnException;

  void Initialize();
  void Finalize();
  // One engine step (ProcessCompletion); an engine thread passes its batch.
  bool Execute(TnyxFw_WaitBatch* ABatch = nullptr) { return ProcessCompletion(ABatch); }

  virtual void CreateCompletionPort() = 0;
  virtual void StopEngine() = 0;
  // The connection's socket is about to be closed by its owner.
  virtual void SocketBeforeClose(TIdIOHandlerSocket* AHandler) = 0;
  // Runs the connection's task again after at most AMilliseconds, input or
  // not; replaces the connection's earlier wake-up. Its release cancels it.
  virtual void WakeAfter(TIdIOHandlerSocket* AHandler, uint32_t AMilliseconds) = 0;
  virtual void CancelWake(TIdIOHandlerSocket* AHandler) = 0;
  // The work-operation pool's report: a connection's task ran.
  virtual void RearmAfterWorkOp(TObject* ASender, TIdIOHandlerSocket* AHandler, bool AResult) = 0;
  virtual void OnThreadException(TIdThread* AThread, const Exception& AException);
  virtual bool ProcessCompletion(TnyxFw_WaitBatch* ABatch) = 0;
  virtual void ListenSocket(TnyxFw_IO_ListeningSocket* ASocket) = 0;
  virtual void DoException(TIdThread* AThread, const Exception& AException);

 protected:
  // The pool's hooks for the handler kind this engine serves.
  virtual TnyxFw_IO_RunTaskEvent WorkOpRunTask() { return nullptr; }
  virtual TnyxFw_IO_HandlerYarnEvent WorkOpHandlerYarn() { return nullptr; }

  std::unique_ptr<TnyxFw_IO_WorkOpThreads> FWorkOp_ThreadList;
  int32_t FThreads = 0;
  int32_t FWorkOpThreads = 0;
  int32_t FFirstInputTimeOut = 0;
  std::vector<TnyxFw_IO_EngineThread*> FThreadList;
  std::atomic<bool> FStopListening{false};
  std::shared_ptr<TnyxFw_CompletionPort> FCompletionPort;
};

}  // namespace nyx
