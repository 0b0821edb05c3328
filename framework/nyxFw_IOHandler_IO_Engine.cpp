/*
 * Runs the engine's start and stop and the loop step of its threads, and leaves what a completion
 * does to the derived class. Each pass of a thread calls Execute, which goes to the virtual
 * ProcessCompletion; false means a shutdown was taken. Initialize builds port, pool and threads in
 * that order, and Finalize takes them down with the port last.
 */
#include "framework/nyxFw_IOHandler_IO_Engine.h"

namespace nyx {

// ---- TnyxFw_IO_EngineThread ----------------------------------------------------------------

TnyxFw_IO_EngineThread::TnyxFw_IO_EngineThread(TnyxFw_IO_Engine* AEngine, const String& AName)
    : TIdThread(true, AName, true), FChainEngine(AEngine) {}

void TnyxFw_IO_EngineThread::Run() {
  try {
    if (!FChainEngine->Execute(&FBatch)) Terminate();
  } catch (const Exception& e) {
    if (OnException) OnException(this, e);
  }
}

// ---- TnyxFw_IO_Engine ----------------------------------------------------------------------

TnyxFw_IO_Engine::TnyxFw_IO_Engine(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

TnyxFw_IO_Engine::~TnyxFw_IO_Engine() = default;

// Finalize calls StopEngine, which is pure virtual here, so it has to run while the derived object
// is whole; in the destructor it would be too late.
void TnyxFw_IO_Engine::BeforeDestruction() {
  Finalize();
  TIdBaseComponent::BeforeDestruction();
}

int32_t TnyxFw_IO_Engine::Threads() {
  if (FThreads > IdIOMaxThreads) FThreads = IdIOMaxThreads;
  if (FThreads <= 0) FThreads = 1;
  return FThreads;
}

void TnyxFw_IO_Engine::Initialize() {
  // Finalize leaves the flag set, and with it set a restarted engine would drop its completions.
  SetStopListening(false);
  if (IsDesigning()) return;
  CreateCompletionPort();
  // The pool exists before any thread can hand work to it.
  if (FWorkOpThreads > 0) {
    FWorkOp_ThreadList = std::make_unique<TnyxFw_IO_WorkOpThreads>(FWorkOpThreads);
    FWorkOp_ThreadList->OnExecuteTask = [this](TObject* s, TIdIOHandlerSocket* h, bool r) {
      RearmAfterWorkOp(s, h, r);
    };
    if (TnyxFw_IO_RunTaskEvent run = WorkOpRunTask()) FWorkOp_ThreadList->OnRunTask = run;
    if (TnyxFw_IO_HandlerYarnEvent yarn = WorkOpHandlerYarn()) FWorkOp_ThreadList->OnHandlerYarn = yarn;
    FWorkOp_ThreadList->Initialize();
  }
  const int32_t count = Threads();
  FThreadList.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    auto* thread = new TnyxFw_IO_EngineThread(this, RSEngineThreadName + IntToStr(i));
    // Set while the thread is still parked, so its first step already has a handler to report to.
    thread->OnException = [this](TIdThread* t, const Exception& e) { OnThreadException(t, e); };
    FThreadList.push_back(thread);
    thread->Start();
  }
}

void TnyxFw_IO_Engine::Finalize() {
  SetStopListening(true);
  if (!FThreadList.empty()) StopEngine();
  // Ended but not yet freed: an engine thread finishing its last step may still call AddWorkOp on
  // the pool.
  if (FWorkOp_ThreadList) FWorkOp_ThreadList->Terminate();
  for (TnyxFw_IO_EngineThread* thread : FThreadList) thread->Free();
  FThreadList.clear();
  FWorkOp_ThreadList.reset();
  // The port goes only after its waiters.
  FCompletionPort.reset();
}

void TnyxFw_IO_Engine::OnThreadException(TIdThread* AThread, const Exception& AException) {
  DoException(AThread, AException);
}

void TnyxFw_IO_Engine::DoException(TIdThread* AThread, const Exception& AException) {
  if (OnException) OnException(AThread, AException);
}

}  // namespace nyx
