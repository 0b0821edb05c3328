/*
 * Runs connection tasks on a fixed pool of threads, each with its own queue. The pool finds the
 * handler's yarn, picks or reuses its thread and queues the handler there; Run takes one entry per
 * call, runs it and reports through the pool's OnExecuteTask. FLock guards the pool's list and the
 * choice of thread, FQueueLock a single thread's queue.
 */
#include "framework/nyxFw_IOHandler_IO_WorkOpThread.h"

#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "platform/RandomSource.h"

namespace nyx {

// ---- TnyxFw_IO_WorkOpThread ----------------------------------------------------------------

TnyxFw_IO_WorkOpThread::TnyxFw_IO_WorkOpThread(bool ACreateSuspended, const String& AName, bool ALoop)
    : TIdThread(ACreateSuspended, AName, ALoop) {}

// The termination check and the push share one lock, and FStartedOnce flips under it, so of two
// callers racing on a parked thread only one calls Start.
bool TnyxFw_IO_WorkOpThread::AddWorkOp(TIdIOHandlerSocket* AHandler) {
  bool start = false;
  {
    std::lock_guard guard(FQueueLock);
    if (Terminated()) return false;
    FWorkOpList.push_back(AHandler);
    start = !FStartedOnce;
    FStartedOnce = true;
  }
  FQueued.notify_one();
  if (start) Start();
  return true;
}

// The empty lock section closes a gap: a worker that tested the wait condition just before the
// flag was set holds FQueueLock until it sleeps. Passing through the lock first means the notify
// cannot come too early and be lost.
void TnyxFw_IO_WorkOpThread::Terminate() {
  TIdThread::Terminate();
  { std::lock_guard guard(FQueueLock); }
  FQueued.notify_all();
}

size_t TnyxFw_IO_WorkOpThread::QueuedCount() {
  std::lock_guard guard(FQueueLock);
  return FWorkOpList.size();
}

void TnyxFw_IO_WorkOpThread::Run() {
  TIdIOHandlerSocket* handler = nullptr;
  {
    std::unique_lock lock(FQueueLock);
    FQueued.wait(lock, [this] { return !FWorkOpList.empty() || Terminated(); });
    // An empty queue here means the wait ended because of Terminate.
    if (FWorkOpList.empty()) return;
    handler = FWorkOpList.front();
    FWorkOpList.pop_front();
  }
  try {
    const bool result = OnRunTask ? OnRunTask(handler) : false;
    if (OnExecuteTask) OnExecuteTask(this, handler, result);
  } catch (const Exception&) {
  }
}

// ---- TnyxFw_IO_WorkOpThreads ---------------------------------------------------------------

namespace {

bool RunLinkedTask(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link != nullptr && link->ExecutePaced();
}

TIdYarn* LinkedYarn(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link ? link->Yarn() : nullptr;
}

}  // namespace

TnyxFw_IO_WorkOpThreads::TnyxFw_IO_WorkOpThreads(int32_t AThreads)
    : OnRunTask(RunLinkedTask), OnHandlerYarn(LinkedYarn), FThreads(AThreads) {
  uint32_t seed = 0;
  FastRandomFill(&seed, sizeof seed);
  FRandom.seed(seed);
  std::lock_guard guard(FLock);
  for (int32_t i = 0; i < AThreads; ++i) {
    auto* thread = new TnyxFw_IO_WorkOpThread(true, RSWorkOpThreadName + IntToStr(i), true);
    thread->SetStopMode(smSuspend);
    thread->OnExecuteTask = [this](TObject* s, TIdIOHandlerSocket* h, bool r) { DoExecuteTask(s, h, r); };
    // Looks up the pool's OnRunTask at each call, so a callback set after construction is used.
    thread->OnRunTask = [this](TIdIOHandlerSocket* h) { return OnRunTask ? OnRunTask(h) : false; };
    FList.push_back(thread);
  }
}

TnyxFw_IO_WorkOpThreads::~TnyxFw_IO_WorkOpThreads() {
  std::lock_guard guard(FLock);
  while (!FList.empty()) {
    TnyxFw_IO_WorkOpThread* thread = FList.back();
    thread->Terminate();
    thread->Free();
    FList.pop_back();
  }
}

bool TnyxFw_IO_WorkOpThreads::AddWorkOp(TIdIOHandlerSocket* AHandler) {
  if (FTerminated) return false;
  TnyxFw_IO_WorkOpThread* thread = nullptr;
  {
    std::lock_guard guard(FLock);
    auto* yarn = dynamic_cast<TIdYarnOfIO*>(OnHandlerYarn ? OnHandlerYarn(AHandler) : nullptr);
    if (yarn == nullptr || FList.empty()) return false;
    // Catches -1 for a new connection and also an id outside this pool. With 4 threads the draw
    // gives 0 to 3, since both bounds are inclusive, and the yarn keeps the result.
    if (yarn->FThreadId < 0 || yarn->FThreadId >= int32_t(FList.size()))
      yarn->FThreadId = std::uniform_int_distribution<int32_t>(0, int32_t(FList.size()) - 1)(FRandom);
    thread = FList[size_t(yarn->FThreadId)];
  }
  return thread->AddWorkOp(AHandler);
}

void TnyxFw_IO_WorkOpThreads::Terminate() {
  FTerminated = true;
  std::lock_guard guard(FLock);
  for (TnyxFw_IO_WorkOpThread* thread : FList)
    if (!thread->Terminated()) thread->Terminate();
}

void TnyxFw_IO_WorkOpThreads::DoExecuteTask(TObject* ASender, TIdIOHandlerSocket* AIOHandler, bool AResult) {
  if (OnExecuteTask) OnExecuteTask(ASender, AIOHandler, AResult);
}

int32_t TnyxFw_IO_WorkOpThreads::Count() {
  std::lock_guard guard(FLock);
  return int32_t(FList.size());
}

// A bad index makes at() throw std::out_of_range; a negative one becomes a huge size_t and is
// caught too.
TnyxFw_IO_WorkOpThread* TnyxFw_IO_WorkOpThreads::Items(int32_t AIndex) {
  std::lock_guard guard(FLock);
  return FList.at(size_t(AIndex));
}

}  // namespace nyx
