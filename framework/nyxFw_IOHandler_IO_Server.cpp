/*
 * Hands bound sockets to an event engine that is made when first asked for, and takes both down
 * again. Listen wraps the socket in an entry of the listening list and passes that entry to
 * GetIOEngine's engine, which gets its settings before it is initialised. The list and the engine
 * are shared by these methods without a lock. Teardown frees the engine before the list, because
 * the engine was given entries of it.
 */
#include "framework/nyxFw_IOHandler_IO_Server.h"

#include <sched.h>
#include <unistd.h>

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxFw_Scheduler_IO.h"

namespace nyx {

// The affinity mask is asked first, so a process limited to 4 of 16 processors gets 8 threads, not
// 32. If that call fails the online count is used, and if that fails too the result is 2.
int32_t IOThreadsDefault() {
  cpu_set_t set;
  int32_t cpus = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = int32_t(sysconf(_SC_NPROCESSORS_ONLN));
  return 2 * (cpus > 0 ? cpus : 1);
}

TnyxIdServerIOHandlerIO::TnyxIdServerIOHandlerIO(TComponent* AOwner) : TIdServerIOHandler(AOwner) {}

TnyxIdServerIOHandlerIO::~TnyxIdServerIOHandlerIO() = default;

void TnyxIdServerIOHandlerIO::BeforeDestruction() {
  FreeEngine();
  FListeningSockets.reset();
  TIdServerIOHandler::BeforeDestruction();
}

int32_t TnyxIdServerIOHandlerIO::Threads() {
  if (FThreads <= 0) FThreads = IOThreadsDefault();
  return FThreads;
}

int32_t TnyxIdServerIOHandlerIO::TimeOut() {
  if (FTimeOut <= 0) FTimeOut = IdIOServerTimeOutDefault;
  return FTimeOut;
}

TnyxFw_IO_ListeningSockets* TnyxIdServerIOHandlerIO::CreateListeningSockets() {
  return new TnyxFw_IO_ListeningSockets();
}

TnyxFw_IO_ListeningSockets* TnyxIdServerIOHandlerIO::ListeningSockets() {
  if (!FListeningSockets) {
    FListeningSockets.reset(CreateListeningSockets());
    FListeningSockets->IOHandler = this;
    FListeningSockets->Server = FServer;
  }
  return FListeningSockets.get();
}

void TnyxIdServerIOHandlerIO::SetScheduler(TIdScheduler* AScheduler) {
  // Null passes. The check comes before the base call, so a refused scheduler leaves the previous
  // one in place.
  if (AScheduler != nullptr && dynamic_cast<TnyxIdSchedulerOfIO*>(AScheduler) == nullptr)
    EIdException::Toss(RSSchedulerNotIOScheduler);
  TIdServerIOHandler::SetScheduler(AScheduler);
}

void TnyxIdServerIOHandlerIO::SetServer(TObject* AServer) {
  TIdServerIOHandler::SetServer(AServer);
  ListeningSockets()->Server = AServer;
}

// Settings are copied only while the engine is being made, so a later SetThreads or
// SetWorkOpThreads does not reach an existing engine through here. FIOEngine is set only after
// Initialize succeeds: a failed start leaves it null and the next call tries again.
TnyxFw_IO_Engine* TnyxIdServerIOHandlerIO::GetIOEngine() {
  if (FIOEngine == nullptr) {
    TnyxFw_IO_Engine* engine = CreateIOEngine();
    engine->SetThreads(Threads());
    engine->SetWorkOpThreads(FWorkOpThreads);
    engine->SetFirstInputTimeOut(FirstInputTimeOut);
    engine->OnException = [this](TIdThread* t, const Exception& e) { OnEngineException(t, e); };
    try {
      engine->Initialize();
    } catch (...) {
      engine->Free();
      throw;
    }
    FIOEngine = engine;
  }
  return FIOEngine;
}

void TnyxIdServerIOHandlerIO::FreeEngine() {
  TnyxFw_IO_Engine* engine = FIOEngine;
  FIOEngine = nullptr;
  TObject::Free(engine);
}

void TnyxIdServerIOHandlerIO::PrepareListener(TIdSocketHandle* ASocket) {
  ASocket->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, IdIOReadTimeOutSeconds * 1000);
}

void TnyxIdServerIOHandlerIO::Listen(TIdSocketHandle* ASocket) {
  TnyxFw_IO_ListeningSocket* listening = ListeningSockets()->AddSocket(ASocket);
  GetIOEngine()->ListenSocket(listening);
}

void TnyxIdServerIOHandlerIO::StopListening() {
  TIdServerIOHandler::StopListening();
  GetIOEngine()->SetStopListening(true);
}

void TnyxIdServerIOHandlerIO::Shutdown() {
  FreeEngine();
  FListeningSockets.reset();
  TIdServerIOHandler::Shutdown();
}

TIdIOHandler* TnyxIdServerIOHandlerIO::MakeClientIOHandler(TIdYarn* AYarn) { return CreateClientIOHandler(AYarn); }

// Waits in slices of 250 ms so that a stop is noticed soon: one asked for 100 ms into a slice is
// seen about 150 ms later at most. The caller owns the returned handler; null means the listener
// thread was stopped.
TIdIOHandler* TnyxIdServerIOHandlerIO::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) {
  Assert(ASocket != nullptr, "ASocket");
  Assert(AListenerThread != nullptr, "AListenerThread");
  TIdIOHandlerSocket* handler = CreateClientIOHandler(AYarn);
  try {
    handler->Open();
    while (!AListenerThread->Stopped()) {
      if (!ASocket->Select(250) || AListenerThread->Stopped()) continue;
      if (handler->Binding()->Accept(ASocket->Handle())) {
        handler->AfterAccept();
        return handler;
      }
    }
  } catch (...) {
    handler->Free();
    throw;
  }
  handler->Free();
  return nullptr;
}

void TnyxIdServerIOHandlerIO::OnEngineException(TIdThread* AThread, const Exception& AException) {
  DoException(AThread, AException);
}

// Without an OnException handler the exception is dropped here.
void TnyxIdServerIOHandlerIO::DoException(TIdThread* AThread, const Exception& AException) {
  if (OnException) OnException(AThread, AException);
}

}  // namespace nyx
