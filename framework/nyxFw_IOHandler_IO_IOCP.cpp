#include "framework/nyxFw_IOHandler_IO_IOCP.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStack.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/WinsockProvider.h"

namespace nyx {

namespace {

constexpr uint32_t kReadEvents = pevReadable | pevReadClosed;
// A listener that ran out of descriptors (or memory) tries again after
// this long instead of being armed at once: the waiting connection would
// wake it again and again while nothing can be accepted.
constexpr uint32_t kAcceptBackOffMs = 100;

TIdStack& Stack() {
  Assert(StackInstance() != nullptr, "No socket stack");
  return *StackInstance();
}

// The connection whose task this thread runs now: a wake-up it asks for is
// left in its record for the run's end, which takes the record's lock anyway.
struct TRunningHere {
  const TIdIOHandlerSocket* Handler = nullptr;
  TnyxFw_IO_Data* Record = nullptr;
};
thread_local TRunningHere tRunning;

class TRunningScope {
 public:
  TRunningScope(const TIdIOHandlerSocket* AHandler, TnyxFw_IO_Data* ARecord) : FOuter(tRunning) {
    tRunning = {AHandler, ARecord};
  }
  ~TRunningScope() { tRunning = FOuter; }
  TRunningScope(const TRunningScope&) = delete;
  TRunningScope& operator=(const TRunningScope&) = delete;

 private:
  TRunningHere FOuter;
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point SteadyAt(int64_t ANs) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ANs)));
}

void SetNonBlocking(TSocket ASocket) {
  uint32_t on = 1;
  Stack().CheckForSocketError(Stack().IOControl(ASocket, Id_FIONBIO, on));
}

}  // namespace

// ---- TnyxFw_IO_Lookout ---------------------------------------------------------------------

TnyxFw_IO_Lookout::TnyxFw_IO_Lookout(TnyxFw_CompletionPort* APort, bool AHandBack)
    : FPort(APort), FHandBack(AHandBack) {
  FThread = std::thread([this] { Execute(); });
}

TnyxFw_IO_Lookout::~TnyxFw_IO_Lookout() { Stop(); }

void TnyxFw_IO_Lookout::Seat(TnyxFw_WaitBatch* ANotices, TIdOutboundBatch* AWrites) {
  {
    std::lock_guard guard(FLock);
    FSeats.push_back({ANotices, AWrites, ANotices->Taken.load(std::memory_order_relaxed)});
  }
  AWrites->OnHoldContext = this;
  AWrites->OnHold = &HeldHook;
}

void TnyxFw_IO_Lookout::Unseat(TnyxFw_WaitBatch* ANotices) {
  std::lock_guard guard(FLock);
  for (auto it = FSeats.begin(); it != FSeats.end(); ++it)
    if (it->Notices == ANotices) {
      it->Writes->OnHold = nullptr;
      FSeats.erase(it);
      return;
    }
}

void TnyxFw_IO_Lookout::Wake() {
  if (FSleeping.exchange(false, std::memory_order_seq_cst)) FSleeping.notify_one();
}

void TnyxFw_IO_Lookout::Stop() {
  if (!FThread.joinable()) return;
  FStop.store(true, std::memory_order_seq_cst);
  FSleeping.store(false, std::memory_order_seq_cst);
  FSleeping.notify_one();
  FThread.join();
}

bool TnyxFw_IO_Lookout::AnyHeldLocked() {
  for (const TSeat& seat : FSeats) {
    if (seat.Writes->Pending()) return true;
    std::lock_guard guard(seat.Notices->Lock);
    if (seat.Notices->Next < seat.Notices->Count) return true;
  }
  return false;
}

bool TnyxFw_IO_Lookout::LookLocked() {
  for (TSeat& seat : FSeats) {
    const uint64_t taken = seat.Notices->Taken.load(std::memory_order_relaxed);
    // Took nothing for a whole period: held up in one run (or asleep in the
    // port, holding nothing).
    const bool stuck = taken == seat.Seen;
    seat.Seen = taken;
    if (!stuck) continue;
    const int handed = FHandBack ? FPort->HandBack(*seat.Notices) : 0;
    const bool writes = seat.Writes->Pending();
    if (writes) seat.Writes->FlushAside();
    if (handed > 0 || writes) FReliefs.fetch_add(1, std::memory_order_relaxed);
  }
  return AnyHeldLocked();
}

void TnyxFw_IO_Lookout::Execute() {
  pthread_setname_np(pthread_self(), "Thread_IO watch");
  // Looks that found nothing held, in a row: a busy server holds something
  // now and then, and a look costs one system call where falling asleep and
  // being woken cost three.
  constexpr int kIdleLooksBeforeSleep = 20;
  int idle = 0;
  while (!FStop.load()) {
    {
      std::unique_lock guard(FLock);
      if (LookLocked()) {
        idle = 0;
      } else if (++idle >= kIdleLooksBeforeSleep) {
        idle = 0;
        // Asleep first, then looked at again: an engine thread that came to
        // hold something after the look sees it asleep and wakes it.
        FSleeping.store(true, std::memory_order_seq_cst);
        // Stop clears the flag after it sets FStop.
        if (FStop.load(std::memory_order_seq_cst)) break;
        if (!AnyHeldLocked()) {
          guard.unlock();
          FSleeping.wait(true, std::memory_order_seq_cst);
          continue;
        }
        FSleeping.store(false, std::memory_order_seq_cst);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(IdIOLookoutMs));
  }
}

// ---- TnyxFw_IO_Engine_IOCP_Base ------------------------------------------------------------

int32_t TnyxFw_IO_Engine_IOCP_Base::AcceptExMultiplier() {
  if (FAcceptExMultiplier <= 0) FAcceptExMultiplier = 1;
  return FAcceptExMultiplier;
}

int32_t TnyxFw_IO_Engine_IOCP_Base::TimeOut() {
  if (FTimeOut == 0) FTimeOut = IdIOEngineTimeOutDefault;
  return FTimeOut;
}

size_t TnyxFw_IO_Engine_IOCP_Base::RecordCount() {
  std::lock_guard guard(FRecordsLock);
  return FRecords.size() - FListeners.size();
}

void TnyxFw_IO_Engine_IOCP_Base::Register(const TnyxFw_IO_DataRef& ARecord) {
  std::lock_guard guard(FRecordsLock);
  FRecords.emplace(ARecord->Id, ARecord);
}

void TnyxFw_IO_Engine_IOCP_Base::Unregister(uint64_t AId) {
  std::lock_guard guard(FRecordsLock);
  FRecords.erase(AId);
}

TnyxFw_IO_DataRef TnyxFw_IO_Engine_IOCP_Base::Find(uint64_t AId) {
  std::lock_guard guard(FRecordsLock);
  auto it = FRecords.find(AId);
  return it == FRecords.end() ? nullptr : it->second;
}

bool TnyxFw_IO_Engine_IOCP_Base::ExecuteTask(TIdIOHandlerSocket* AHandler) {
  try {
    ExecuteHandlerTask(AHandler);
    return true;
  } catch (...) {
    WithCurrentException([this](const Exception& e) { OnThreadException(nullptr, e); });
    return false;
  }
}

bool TnyxFw_IO_Engine_IOCP_Base::MustRequeue(TIdIOHandlerSocket* AHandler, int64_t AConsumedBefore) {
  if (!AHandler->InputBufferIsEmpty() && GetHandlerConsumed(AHandler) != AConsumedBefore) return true;
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link != nullptr && link->InputWaiting(AConsumedBefore);
}

bool TnyxFw_IO_Engine_IOCP_Base::ExecuteHandlerTask(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link != nullptr && link->ExecuteTask();
}

TIdYarn* TnyxFw_IO_Engine_IOCP_Base::GetHandlerYarn(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link ? link->Yarn() : nullptr;
}

std::shared_ptr<TnyxFw_IO_Pending> TnyxFw_IO_Engine_IOCP_Base::GetHandlerPending(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link ? link->Pending() : nullptr;
}

bool TnyxFw_IO_Engine_IOCP_Base::RunsHere(const TIdIOHandler* AHandler) {
  return AHandler != nullptr && tRunning.Handler == AHandler;
}

TnyxFw_IO_DataRef TnyxFw_IO_Engine_IOCP_Base::GetHandlerRecord(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link ? link->IORecord() : nullptr;
}

void TnyxFw_IO_Engine_IOCP_Base::BindHandler(TIdIOHandlerSocket* AHandler, const TnyxFw_IO_DataRef& ARecord) {
  if (TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler)) {
    link->SetIORecord(ARecord);
    link->SetIOEngine(this);
    link->Bound();
  }
}

int64_t TnyxFw_IO_Engine_IOCP_Base::GetHandlerConsumed(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_Link* link = TnyxFw_IO_Link::Of(AHandler);
  return link ? link->ConsumedBytes() : 0;
}

TnyxFw_IO_RunTaskEvent TnyxFw_IO_Engine_IOCP_Base::WorkOpRunTask() {
  return [this](TIdIOHandlerSocket* h) { return ExecuteHandlerTask(h); };
}

TnyxFw_IO_HandlerYarnEvent TnyxFw_IO_Engine_IOCP_Base::WorkOpHandlerYarn() {
  return [this](TIdIOHandlerSocket* h) { return GetHandlerYarn(h); };
}

void TnyxFw_IO_Engine_IOCP_Base::CreateCompletionPort() {
  if (FLookout) FLookout->Stop();
  FCompletionPort = std::make_shared<TnyxFw_CompletionPort>();
  FLookout = std::make_shared<TnyxFw_IO_Lookout>(FCompletionPort.get(), Threads() > 1);
}

void TnyxFw_IO_Engine_IOCP_Base::StopEngine() {
  if (FCompletionPort) {
    for (TnyxFw_IO_EngineThread* thread : FThreadList) {
      FCompletionPort->PostShutdown();
      thread->Terminate();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut() < 0 ? 0 : TimeOut());
  for (TnyxFw_IO_EngineThread* thread : FThreadList)
    while (!thread->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Before the port goes; a thread still on its way out unseats itself.
  if (FLookout) FLookout->Stop();
}

void TnyxFw_IO_Engine_IOCP_Base::SetStopListening(bool AValue) {
  TnyxFw_IO_Engine::SetStopListening(AValue);
  if (!AValue) return;
  // Out of the port before the server closes the bindings; an accept under
  // way finishes first (it holds the listening socket's lock).
  std::vector<TnyxFw_IO_DataRef> listeners;
  {
    std::lock_guard guard(FRecordsLock);
    listeners.swap(FListeners);
  }
  for (const TnyxFw_IO_DataRef& listener : listeners) {
    std::lock_guard socketGuard(*listener->ListeningSocket);
    std::lock_guard guard(listener->Lock);
    if (!listener->Closed && listener->InPort && FCompletionPort) {
      FCompletionPort->Disarm(int(listener->Socket));
      FCompletionPort->CancelPostAfter(listener->Id);
    }
    listener->Closed = true;
    Unregister(listener->Id);
  }
}

void TnyxFw_IO_Engine_IOCP_Base::ListenSocket(TnyxFw_IO_ListeningSocket* ASocket) {
  Assert(FCompletionPort != nullptr, "Engine not initialised");
  const TSocket handle = ASocket->Socket()->Handle();
  SetNonBlocking(handle);
  auto listener = std::make_shared<TnyxFw_IO_Data>(ioAccept, handle);
  listener->ListeningSocket = ASocket;
  listener->Engine = this;
  {
    std::lock_guard guard(FRecordsLock);
    FRecords.emplace(listener->Id, listener);
    FListeners.push_back(listener);
  }
  std::lock_guard guard(listener->Lock);
  if (const int error = FCompletionPort->Arm(int(handle), listener->Id, pevReadable, true)) RaiseLastOSError(error);
  listener->InPort = true;
}

void TnyxFw_IO_Engine_IOCP_Base::PostAccept(const TnyxFw_IO_DataRef& AListener) {
  std::lock_guard guard(AListener->Lock);
  if (AListener->Closed) return;
  if (AListener->AcceptPaused) {
    // Not armed meanwhile: the timed post is its only notice.
    AListener->AcceptPaused = false;
    FCompletionPort->PostAfter(AListener->Id, kAcceptBackOffMs);
    return;
  }
  if (const int error = FCompletionPort->Arm(int(AListener->Socket), AListener->Id, pevReadable, false))
    RaiseLastOSError(error);
}

int32_t TnyxFw_IO_Engine_IOCP_Base::AcceptBatch(const TnyxFw_IO_DataRef& AListener) {
  const int32_t budget = AcceptBudget();
  int32_t count = 0;
  while (count < budget) {
    TnyxFw_Accepted accepted;
    accepted.Socket = Stack().Accept(AListener->Socket, accepted.PeerIP, accepted.PeerPort, accepted.Version);
    if (accepted.Socket == INVALID_SOCKET) {
      const int32_t code = Stack().WSGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAEINTR) break;
      // A connection the peer dropped while it waited is not a failure.
      if (code == WSAECONNABORTED || code == WSAECONNRESET) continue;
      if (code == WSAEMFILE || code == WSAENOBUFS) {
        std::lock_guard guard(AListener->Lock);
        AListener->AcceptPaused = true;
      }
      throw EIdSilentException(Format("Accept Error %d", {code}));
    }
    ++count;
    AcceptCompleted(AListener, accepted);
  }
  return count;
}

void TnyxFw_IO_Engine_IOCP_Base::AcceptCompleted(const TnyxFw_IO_DataRef& AListener, const TnyxFw_Accepted& AAccepted) {
  const TSocket ASocket = AAccepted.Socket;
  try {
    SetNonBlocking(ASocket);
  } catch (...) {
    Stack().Disconnect(ASocket);
    throw;
  }
  const TnyxFw_IO_Connection connection = AListener->ListeningSocket->NewConnection(AAccepted);
  if (connection.IOHandler == nullptr) return;
  auto record = std::make_shared<TnyxFw_IO_Data>(ioRead, ASocket);
  {
    std::lock_guard guard(record->Lock);
    record->Handler = connection.IOHandler;
    record->Yarn = connection.Yarn;
    record->Pending = connection.Pending;
    record->Engine = this;
    record->Link = TnyxFw_IO_Link::Of(connection.IOHandler);
  }
  // The accepting thread does not own it once another may run it.
  if (TIdSocketHandle* binding = connection.IOHandler->Binding()) binding->LeaveOwnership();
  BindHandler(connection.IOHandler, record);
  if (auto* yarn = dynamic_cast<TIdYarnOfIO*>(connection.Yarn)) yarn->SetRecord(record);
  Register(record);
  if (FFirstInputTimeOut > 0) {
    std::lock_guard guard(record->Lock);
    const int64_t due = SteadyNs() + int64_t(FFirstInputTimeOut) * 1000000;
    record->WakeDue.store(due, std::memory_order_relaxed);
    FCompletionPort->PostAt(record->Id, SteadyAt(due), IdIOWakeValue);
    record->WakeQueued = due;
  }
  PostRead(record);
}

void TnyxFw_IO_Engine_IOCP_Base::FileWakeLocked(TnyxFw_IO_Data& ARecord) {
  const int64_t due = ARecord.WakeDue.load(std::memory_order_relaxed);
  // The port's post comes first and files itself again for the later time.
  if (due == 0 || (ARecord.WakeQueued != 0 && ARecord.WakeQueued <= due)) return;
  FCompletionPort->PostAt(ARecord.Id, SteadyAt(due), IdIOWakeValue);
  ARecord.WakeQueued = due;
}

bool TnyxFw_IO_Engine_IOCP_Base::ArmLocked(TnyxFw_IO_Data& ARecord, bool ARequeue, int& AError) {
  AError = 0;
  if (ARecord.Closed) return false;
  // One notice outstanding at most.
  if (ARecord.Pending && !ARecord.Pending->AddState(ioRead)) return true;
  if (ARequeue) {
    FCompletionPort->Post(ARecord.Id);
    return true;
  }
  // Watched edge-triggered: a socket the run emptied announces its next
  // byte by itself (one that came during the run set NoticeDue). Otherwise
  // setting the watch again announces what waits.
  if (ARecord.InPort && !ARecord.PeerEnded && ARecord.Drained.load(std::memory_order_relaxed)) return true;
  AError = FCompletionPort->Watch(int(ARecord.Socket), ARecord.Id, kReadEvents, !ARecord.InPort);
  if (AError != 0) {
    if (ARecord.Pending) ARecord.Pending->RemoveState(ioRead);
    return false;
  }
  ARecord.InPort = true;
  return true;
}

void TnyxFw_IO_Engine_IOCP_Base::PostRead(const TnyxFw_IO_DataRef& ARecord) {
  TIdYarn* release = nullptr;
  int error = 0;
  {
    std::lock_guard guard(ARecord->Lock);
    if (ARecord->Released || ARecord->Running) return;
    if (!ArmLocked(*ARecord, false, error)) {
      ARecord->Released = true;
      release = ARecord->Yarn;
      ARecord->Yarn = nullptr;
      FCompletionPort->CancelPostAfter(ARecord->Id);
      ARecord->WakeQueued = 0;
    }
  }
  if (release) ReleaseConnection(release);
  if (error != 0) throw EIdSilentException(Format("DoHandleIOCP_WaitData %d", {ErrnoToWSAError(error)}));
}

bool TnyxFw_IO_Engine_IOCP_Base::ReadCompleted(const TnyxFw_IO_DataRef& ARecord, TIdIOHandlerSocket* AHandler) {
  if (!AHandler->BindingAllocated()) return false;
  return ARecord->Link ? ARecord->Link->ExecutePaced() : ExecuteHandlerTask(AHandler);
}

void TnyxFw_IO_Engine_IOCP_Base::ReleaseConnection(TIdYarn* AYarn) {
  try {
    TObject::Free(AYarn);
  } catch (...) {
  }
}

void TnyxFw_IO_Engine_IOCP_Base::FinishRun(const TnyxFw_IO_DataRef& ARecord, TIdIOHandlerSocket* AHandler,
                                           bool AKeep) {
  // Both are this run's own: Pending is set before the record is published,
  // RunConsumed by the thread that started the run.
  TnyxFw_IO_Pending* pending = ARecord->Pending.get();
  const int64_t consumedBefore = ARecord->RunConsumed;
  // The run's receive block goes back to this thread for the next
  // connection's run (a few bytes left in it move to a block of their own).
  if (TIdBuffer* input = AHandler->InputBuffer()) input->ReleaseStorage();
  if (TIdSocketHandle* binding = AHandler->Binding()) {
    // So does a write queue the peer emptied: the next write makes another.
    binding->DropIdleOutbound();
    // Between runs no thread owns the socket: a close from this thread's
    // later runs of other connections only shuts it down, and its own next
    // run closes it and ends the connection. Owned, the close would be real
    // while no run is left to end the connection.
    binding->LeaveOwnership();
  }
  // Ends the counted notice.
  if (pending && pending->WhatToDoNext(ioRead) == iomDestroy) AKeep = false;
  // Paused for the queue's room: no input is read until its drain posts.
  const bool paused = std::exchange(ARecord->Paused, false);
  bool requeue = false;
  if (AKeep && !paused) {
    TnyxFw_IO_Link* link = ARecord->Link;
    requeue = link ? (!AHandler->InputBufferIsEmpty() && link->ConsumedBytes() != consumedBefore) ||
                         link->InputWaiting(consumedBefore)
                   : MustRequeue(AHandler, consumedBefore);
  }
  // The run's own, like RunConsumed: set by WakeAfter on this thread.
  const bool wakeAsked = std::exchange(ARecord->WakeAsked, false);
  TIdYarn* release = nullptr;
  int error = 0;
  {
    std::lock_guard guard(ARecord->Lock);
    ARecord->Running = false;
    const bool again = requeue || ARecord->NoticeDue;
    ARecord->NoticeDue = false;
    if (!AKeep || ARecord->TerminateRequested || (!(paused && !again) && !ArmLocked(*ARecord, again, error))) {
      ARecord->Released = true;
      release = ARecord->Yarn;
      ARecord->Yarn = nullptr;
      FCompletionPort->CancelPostAfter(ARecord->Id);
      ARecord->WakeQueued = 0;
    } else if (wakeAsked) {
      FileWakeLocked(*ARecord);
    }
  }
  if (release) ReleaseConnection(release);
  if (error != 0) throw EIdSilentException(Format("DoHandleIOCP_WaitData %d", {ErrnoToWSAError(error)}));
}

void TnyxFw_IO_Engine_IOCP_Base::RearmAfterWorkOp(TObject* ASender, TIdIOHandlerSocket* AHandler, bool AResult) {
  (void)ASender;
  if (TnyxFw_IO_DataRef record = GetHandlerRecord(AHandler)) FinishRun(record, AHandler, AResult);
}

void TnyxFw_IO_Engine_IOCP_Base::ProcessConnection(const TnyxFw_IO_DataRef& ARecord, bool AOk, bool APeerEnded) {
  TIdIOHandlerSocket* handler = nullptr;
  {
    std::lock_guard guard(ARecord->Lock);
    if (ARecord->Released || ARecord->Handler == nullptr) return;
    // Also when the notice only asks a running task for another run.
    if (APeerEnded) ARecord->PeerEnded = true;
    // A wake-up and a notice taken at once: one runs, the other asks for
    // another run.
    if (ARecord->Running) {
      ARecord->NoticeDue = true;
      return;
    }
    ARecord->Running = true;
    // Until this run's receive finds the socket empty.
    ARecord->Drained.store(false, std::memory_order_relaxed);
    handler = ARecord->Handler;
    // The handler is ours until FinishRun: nobody releases a running
    // connection.
    ARecord->RunConsumed = ARecord->Link ? ARecord->Link->ConsumedBytes() : GetHandlerConsumed(handler);
  }
  bool keep = false;
  std::exception_ptr failure;
  if (AOk) {
    try {
      if (FWorkOpThreads > 0 && FWorkOp_ThreadList && FWorkOp_ThreadList->AddWorkOp(handler)) return;
      TRunningScope running(handler, ARecord.get());
      keep = ReadCompleted(ARecord, handler);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  FinishRun(ARecord, handler, keep);
  if (failure) std::rethrow_exception(failure);
}

void TnyxFw_IO_Engine_IOCP_Base::ProcessWake(const TnyxFw_IO_DataRef& ARecord) {
  {
    std::lock_guard guard(ARecord->Lock);
    ARecord->WakeQueued = 0;
    if (ARecord->Released || ARecord->Closed || ARecord->Handler == nullptr) return;
    const int64_t due = ARecord->WakeDue.load(std::memory_order_relaxed);
    // Cancelled after the port posted it.
    if (due == 0) return;
    // Pushed later since it was filed. On a test's clock the port posts
    // what the clock's move made due, whatever the real time: it runs.
    if (due > SteadyNs() && SystemTicksInForce()) {
      FCompletionPort->PostAt(ARecord->Id, SteadyAt(due), IdIOWakeValue);
      ARecord->WakeQueued = due;
      return;
    }
    if (ARecord->Running) {
      ARecord->NoticeDue = true;
      return;
    }
  }
  ProcessConnection(ARecord, true);
}

void TnyxFw_IO_Engine_IOCP_Base::WakeAfter(TIdIOHandlerSocket* AHandler, uint32_t AMilliseconds) {
  if (!FCompletionPort) return;
  const int64_t due = SteadyNs() + int64_t(AMilliseconds) * 1000000;
  // Asked by the connection's own run: its end files it.
  if (tRunning.Handler == AHandler && tRunning.Record != nullptr) {
    tRunning.Record->WakeDue.store(due, std::memory_order_relaxed);
    tRunning.Record->WakeAsked = true;
    return;
  }
  TnyxFw_IO_DataRef record = GetHandlerRecord(AHandler);
  if (!record) return;
  std::lock_guard guard(record->Lock);
  if (record->Closed || record->Released) return;
  record->WakeDue.store(due, std::memory_order_relaxed);
  FCompletionPort->PostAt(record->Id, SteadyAt(due), IdIOWakeValue);
  record->WakeQueued = due;
}

void TnyxFw_IO_Engine_IOCP_Base::CancelWake(TIdIOHandlerSocket* AHandler) {
  if (!FCompletionPort) return;
  if (tRunning.Handler == AHandler && tRunning.Record != nullptr) tRunning.Record->WakeAsked = false;
  TnyxFw_IO_DataRef record = GetHandlerRecord(AHandler);
  if (!record) return;
  std::lock_guard guard(record->Lock);
  record->WakeDue.store(0, std::memory_order_relaxed);
  record->WakeQueued = 0;
  FCompletionPort->CancelPostAfter(record->Id);
}

void TnyxFw_IO_Engine_IOCP_Base::ProcessListener(const TnyxFw_IO_DataRef& AListener) {
  std::lock_guard socketGuard(*AListener->ListeningSocket);
  {
    std::lock_guard guard(AListener->Lock);
    if (AListener->Closed) return;
  }
  std::exception_ptr failure;
  try {
    AcceptBatch(AListener);
  } catch (...) {
    failure = std::current_exception();
  }
  PostAccept(AListener);
  if (failure) std::rethrow_exception(failure);
}

bool TnyxFw_IO_Engine_IOCP_Base::WaitCompletion(TnyxFw_Completion& ACompletion, TnyxFw_WaitBatch* ABatch) {
  // Writes this thread's runs deferred (a broadcast's deliveries) leave
  // before it would sleep, or after a bounded number of runs; the lookout
  // sends them when a run holds the thread up.
  thread_local TIdOutboundBatch writes;
  // Made after the batch, so it goes first: however the thread ends, the
  // lookout lets go of the batch before it is flushed and freed.
  struct TSeatHere {
    std::shared_ptr<TnyxFw_IO_Lookout> Lookout;
    TnyxFw_WaitBatch* Notices = nullptr;
    ~TSeatHere() {
      if (Lookout) Lookout->Unseat(Notices);
    }
  };
  thread_local TSeatHere seat;
  if (!seat.Lookout && ABatch != nullptr && FLookout) {
    seat = {FLookout, ABatch};
    FLookout->Seat(ABatch, &writes);
  }
  if (writes.Pending()) {
    if (FCompletionPort->Wait(ACompletion, 0, ABatch)) {
      // The thread's end: what waits leaves before the thread goes.
      if (ACompletion.Shutdown)
        writes.Flush();
      else
        writes.AfterRun();
      return true;
    }
    writes.Flush();
  }
  return FCompletionPort->Wait(ACompletion, -1, ABatch);
}

bool TnyxFw_IO_Engine_IOCP_Base::ProcessCompletion(TnyxFw_WaitBatch* ABatch) {
  TnyxFw_Completion completion;
  if (!WaitCompletion(completion, ABatch)) return true;
  if (completion.Shutdown) return false;
  // Notices wait in the batch behind this one's run: the lookout watches.
  if (ABatch != nullptr && ABatch->More && FLookout) FLookout->Held();
  TnyxFw_IO_DataRef record = Find(completion.Key);
  if (!record) return true;
  if (StopListening()) return true;
  if (record->State == ioAccept) {
    ProcessListener(record);
    return true;
  }
  if (completion.Posted && completion.Value == IdIOWakeValue) {
    ProcessWake(record);
    return true;
  }
  // An error notice, or one without input or end of input, fails the
  // connection without running its task.
  const bool ok = completion.Posted ||
                  ((completion.Events & pevError) == 0 && (completion.Events & (pevReadable | pevReadClosed | pevHangUp)) != 0);
  ProcessConnection(record, ok, (completion.Events & (pevReadClosed | pevHangUp)) != 0);
  return true;
}

void TnyxFw_IO_Engine_IOCP_Base::SocketBeforeClose(TIdIOHandlerSocket* AHandler) {
  TnyxFw_IO_DataRef record = GetHandlerRecord(AHandler);
  if (!record) return;
  // Closing the socket takes it out of the port; only one that outlives this
  // close (its unsent bytes handed to the write poller) is taken out here.
  // A notice that still comes finds no record.
  TIdSocketHandle* binding = AHandler->Binding();
  const std::shared_ptr<TIdOutbound> queue = binding != nullptr ? binding->FindOutbound() : nullptr;
  const bool closesNow = binding != nullptr && binding->HandleAllocated() && (!queue || queue->Empty());
  {
    std::lock_guard guard(record->Lock);
    if (record->Closed) return;
    record->Closed = true;
    record->Handler = nullptr;
    if (FCompletionPort) {
      if (record->InPort && !closesNow) FCompletionPort->Disarm(int(record->Socket));
      FCompletionPort->CancelPostAfter(record->Id);
      record->WakeQueued = 0;
    }
  }
  Unregister(record->Id);
}

// ---- TnyxFw_IOHandler_IO_IOCP --------------------------------------------------------------

void TnyxFw_IOHandler_IO_IOCP::Listen(TObject* AServer, TIdSocketHandle* AListenSocket) {
  FServer = AServer;
  FListenSocket = AListenSocket;
}

void TnyxFw_IOHandler_IO_IOCP::AfterAccept() {
  TnyxFw_IOHandler_IO::AfterAccept();
  // The listener's own, handed on, spares the call (PrepareListener).
  if (BindingAllocated()) FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, FReadTimeout * 1000);
}

int32_t TnyxFw_IOHandler_IO_IOCP::ReadDataFromSource(std::span<uint8_t> ABuffer) {
  // One receive per run: later reads of the run find no source.
  FPendingRead = false;
  Assert(FBinding != nullptr, "TnyxFw_IOHandler_IO_IOCP: no binding");
  for (;;) {
    int32_t count = -1;
    int32_t code = 0;
    try {
      count = FBinding->Receive(ABuffer);
    } catch (const EIdSocketError& e) {
      code = e.LastError();
    }
    if (count > 0) {
      // A short read emptied the socket (for now): the engine need not set
      // its watch again after the run.
      if (size_t(count) < ABuffer.size() && IORecord()) IORecord()->Drained.store(true, std::memory_order_relaxed);
      return count;
    }
    if (count == 0) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    if (code == 0) code = Stack().WSGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) {
      if (IORecord()) IORecord()->Drained.store(true, std::memory_order_relaxed);
      Stack().WSSetLastError(code);
      return -1;
    }
    RaiseSocketError(code);
  }
}

int32_t TnyxFw_IOHandler_IO_IOCP::WriteDataToTarget(TIdByteSpan ABytes) { return WriteDataToTargetV({&ABytes, 1}); }

int32_t TnyxFw_IOHandler_IO_IOCP::WriteDataToTargetV(std::span<const TIdByteSpan> AParts) {
  Assert(FBinding != nullptr, "TnyxFw_IOHandler_IO_IOCP: no binding");
  std::shared_ptr<TIdOutbound> queue = FBinding->Outbound();
  if (!queue) {
    Stack().WSSetLastError(WSAENOTSOCK);
    return -1;
  }
  // A head and a body, or a frame header and its payload: no heap for so few.
  constexpr size_t kInline = 4;
  TIdOutboundPart inlineParts[kInline];
  std::vector<TIdOutboundPart> manyParts;
  std::span<TIdOutboundPart> parts(inlineParts, AParts.size());
  if (AParts.size() > kInline) {
    manyParts.resize(AParts.size());
    parts = manyParts;
  }
  int64_t total = 0;
  for (size_t i = 0; i < AParts.size(); ++i) {
    parts[i] = {AParts[i], nullptr};
    total += int64_t(AParts[i].size());
  }
  if (const int32_t code = queue->Write(std::span<const TIdOutboundPart>(parts))) {
    Stack().WSSetLastError(code);
    return -1;
  }
  return int32_t(total);
}

std::shared_ptr<TIdOutbound> TnyxFw_IOHandler_IO_IOCP::WriteQueue(bool AMake) {
  if (FIntercept || !BindingAllocated()) return nullptr;
  if (!AMake) return FBinding->FindOutbound();
  return WriteBufferingActive() ? nullptr : FBinding->Outbound();
}

}  // namespace nyx
