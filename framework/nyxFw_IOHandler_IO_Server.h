// TnyxIdServerIOHandlerIO: what a TCP server is given to run its
// connections on the event engine (with TnyxIdSchedulerOfIO as its
// scheduler). It keeps a listening socket per binding and makes, configures
// and frees the engine: the server binds and listens, then hands each
// binding to Listen; StopListening marks the engine stopped before the
// server closes its bindings; Shutdown frees the listening sockets and the
// engine, after which the handler can listen again with a new engine.
// Abstract: the kinds say which engine and connection handler they make.
//
// Threads: Listen, StopListening and Shutdown on the server's activating
// thread; engine exceptions reach OnException on engine threads.
// Raises EIdException "Scheduler not a IO scheduler" from SetScheduler with
// a scheduler of another kind.
#pragma once

#include <memory>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxFw_IOHandler_IO_Engine.h"
#include "framework/nyxIdServerIOHandler.h"

namespace nyx {

inline constexpr const char* RSSchedulerNotIOScheduler = "Scheduler not a IO scheduler";
inline constexpr int32_t IdIOServerTimeOutDefault = 10000;

// Twice the processors the process may run on.
int32_t IOThreadsDefault();

class TnyxIdServerIOHandlerIO : public TIdServerIOHandler {
  NYX_CLASSNAME(TnyxIdServerIOHandlerIO)
 public:
  explicit TnyxIdServerIOHandlerIO(TComponent* AOwner = nullptr);
  ~TnyxIdServerIOHandlerIO() override;
  void BeforeDestruction() override;

  // 0 or below reads twice the processor count (written back); the engine
  // clamps it to 1..64.
  int32_t Threads();
  void SetThreads(int32_t AValue) { FThreads = AValue; }
  // 0 or below reads 10000 (written back); passed nowhere by this class.
  virtual int32_t TimeOut();
  virtual void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
  int32_t WorkOpThreads() const { return FWorkOpThreads; }
  void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
  // Given to the engine (TnyxFw_IO_Engine::FirstInputTimeOut).
  int32_t FirstInputTimeOut = 0;
  TIdExceptionThreadEvent OnException;

  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  // The engine's receive time-out, so accepted sockets need no call.
  void PrepareListener(TIdSocketHandle* ASocket) override;
  void Listen(TIdSocketHandle* ASocket) override;
  void StopListening() override;
  void SetServer(TObject* AServer) override;
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
  void Shutdown() override;
  void SetScheduler(TIdScheduler* AScheduler) override;

  virtual TnyxFw_IO_Engine* CreateIOEngine() = 0;
  virtual TIdIOHandlerSocket* CreateClientIOHandler(TIdYarn* AYarn) = 0;
  // The engine, made and initialised on first use.
  virtual TnyxFw_IO_Engine* GetIOEngine();
  virtual void OnEngineException(TIdThread* AThread, const Exception& AException);
  virtual void DoException(TIdThread* AThread, const Exception& AException);

  // Without making them.
  TnyxFw_IO_Engine* IOEngine() const { return FIOEngine; }
  TnyxFw_IO_ListeningSockets* ListeningSockets();

 protected:
  virtual TnyxFw_IO_ListeningSockets* CreateListeningSockets();
  void FreeEngine();

  std::unique_ptr<TnyxFw_IO_ListeningSockets> FListeningSockets;
  TnyxFw_IO_Engine* FIOEngine = nullptr;
  int32_t FThreads = 0;
  int32_t FTimeOut = 0;
  int32_t FWorkOpThreads = 0;
};

}  // namespace nyx
