/*
 * Runs a TCP client whose input is watched by a background thread and announced to the owner
 * through events. Connect, or StartReading when DeferReading is set, gets the thread from TCPRead
 * and switches its reading on; each Run then makes one ReadPass, which polls the handler and
 * raises OnRead. FGateMutex guards FReading and FMainWaits, through which a stopping thread learns
 * that the pass has ended, while FCS keeps polls apart from other holders of the client's lock.
 * Disconnect therefore stops the reading first and closes afterwards.
 */
#include "websocket/nyxWebSocket_TCPClient.h"

#include <exception>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "platform/Owned.h"

namespace nyx {

// ---- read thread -----------------------------------------------------------------------

TnyxTCPReadThread::TnyxTCPReadThread(TnyxIdTCPClient* AClient, TnyxTCPMode AMode)
    : TnyxIdThread(true, true, "nyxTCPRead"), FClient(AClient), FTCPMode(AMode) {}

void TnyxTCPReadThread::SetReadSocket(bool Value) {
  std::unique_lock l(FGateMutex);
  // Stored under the mutex that ReadPass holds while it tests this flag and sets FReading: a pass
  // either sees false and leaves, or is already marked and gets waited for below.
  FReadSocket.store(Value, std::memory_order_release);
  // The read thread must not wait here, since FReading is cleared only when its own pass returns.
  if (Value || TThread::CurrentThread() == this || IsCurrentThread()) return;
  if (!IsMainThread()) {
    FGateCond.wait(l, [this] { return !FReading; });
    return;
  }
  // The main thread keeps serving the queue: the reading pass may be inside
  // a Synchronize. Leaving the pass queues a call that wakes this wait.
  std::exception_ptr first;
  while (FReading) {
    FMainWaits = true;
    // LeaveReading needs this mutex to clear FReading, so it must be free while queued calls run.
    l.unlock();
    try {
      CheckSynchronize(100);
    } catch (...) {
      // Later errors are dropped and the loop goes on, so even a throwing call cannot make this
      // return before the pass has ended.
      if (!first) first = std::current_exception();
    }
    l.lock();
  }
  FMainWaits = false;
  l.unlock();
  if (first) std::rethrow_exception(first);
}

void TnyxTCPReadThread::LeaveReading() {
  bool wakeMain;
  {
    std::lock_guard g(FGateMutex);
    FReading = false;
    // Read together with clearing FReading: either the main thread finds the pass over, or its
    // wait is seen here.
    wakeMain = FMainWaits;
  }
  FGateCond.notify_all();
  if (wakeMain) nyx::Queue([] {}, this);
}

std::unique_lock<TnyxCriticalSection> TnyxTCPReadThread::EnterClientLock() {
  // A writer or Disconnect may hold the lock for a while; a stop request
  // must still end the wait.
  std::unique_lock lock(FClient->FCS, std::try_to_lock);
  while (!lock.owns_lock()) {
    // The lock comes back unowned; callers test owns_lock and skip their step.
    if (Terminated() || !ReadSocket()) return lock;
    Sleep(1);
    lock.try_lock();
  }
  return lock;
}

void TnyxTCPReadThread::ReadPass() {
  {
    std::lock_guard g(FGateMutex);
    if (!FReadSocket.load(std::memory_order_acquire)) return;
    FReading = true;
  }
  // Covers early returns and exceptions too; a pass that left FReading set would block every later
  // stop.
  auto leave = OnScopeExit([this] { LeaveReading(); });
  TIdIOHandler* io = FClient->IOHandler();
  if (io == nullptr) {
    Sleep(1);
    return;
  }
  if (!Terminated() && io->InputBufferIsEmpty())
    if (auto lock = EnterClientLock(); lock.owns_lock()) io->CheckForDataOnSource(10);
  // The lock taken for the poll is already released, so OnRead runs without it.
  if (!Terminated() && !io->InputBufferIsEmpty()) DoReadMessage();
  if (Terminated()) return;
  // The framework closes a handler whose peer has gone here: not while a
  // writer holding the lock sends on it.
  if (auto lock = EnterClientLock(); lock.owns_lock()) io->CheckForDisconnect(true, false);
}

void TnyxTCPReadThread::Run() {
  TnyxIdThread::Run();
  FExecuted.store(true, std::memory_order_release);
  auto failed = [this](const Exception& E) {
    // ReadPass has unwound by now and FReading is false, so the plain store needs no wait.
    if (FTCPMode == tcpmCommands)
      FReadSocket.store(false, std::memory_order_release);
    else if (!Terminated())
      Terminate();
    DoReadException(E);
  };
  try {
    if (!Terminated() && OnReadThread) OnReadThread(this);
    if (!ReadSocket()) {
      Sleep(1);
      return;
    }
    ReadPass();
  } catch (const EIdSilentException& E) {
    failed(E);
    // Ends the framework thread.
    if (FTCPMode != tcpmCommands) throw;
  } catch (const Exception& E) {
    failed(E);
  }
}

void TnyxTCPReadThread::DoReadMessage() {
  TExecuting executing(*this);
  if (OnReadMessage) OnReadMessage(this);
}

void TnyxTCPReadThread::DoReadException(const Exception& E) {
  TExecuting executing(*this);
  if (OnReadException) OnReadException(E);
}

// ---- client -----------------------------------------------------------------------------

TnyxIdTCPClient::TnyxIdTCPClient(TComponent* AOwner) : TIdTCPClient(AOwner) {}

void TnyxIdTCPClient::BeforeDestruction() {
  // The thread keeps a raw pointer to this client and its events capture it, so it must go before
  // the inherited teardown.
  FreeTimerSafely(FTCPRead);
  TIdTCPClient::BeforeDestruction();
}

TnyxTCPReadThread* TnyxIdTCPClient::TCPRead() {
  if (FTCPRead != nullptr) return FTCPRead;
  auto* thread = new TnyxTCPReadThread(this, FTCPMode);
  thread->OnReadMessage = [this](TObject*) { DoOnRead(); };
  thread->OnReadException = [this](const Exception& E) { DoOnReadException(E); };
  thread->OnReadThread = [this](TObject*) { DoOnThread(); };
  try {
    thread->Start();
  } catch (...) {
    TObject::Free(thread);
    throw;
  }
  // Published only after a successful Start; after a failure the field stays null and the next
  // call tries again.
  FTCPRead = thread;
  return thread;
}

void TnyxIdTCPClient::Connect() {
  if (FTCPMode != tcpmCommands) FreeTimerSafely(FTCPRead);
  TIdTCPClient::Connect();
  if (!DeferReading) StartReading();
}

void TnyxIdTCPClient::StartReading() {
  if (FTCPMode == tcpmCommands) {
    TCPRead()->SetReadSocket(true);
    return;
  }
  try {
    TCPRead()->SetReadSocket(true);
  } catch (const Exception&) {
    // Connected without a reader would look like success.
    Disconnect(true);
    throw;
  }
}

bool TnyxIdTCPClient::Connected() {
  std::lock_guard guard(*this);
  return TIdTCPClient::Connected();
}

void TnyxIdTCPClient::StopReading() {
  TnyxTCPReadThread* thread = FTCPRead;
  if (thread == nullptr) return;
  // SetTCPMode may have changed the client's mode since the thread was made, so the thread's own
  // copy counts as well.
  if (FTCPMode == tcpmCommands || thread->TCPMode() == tcpmCommands) {
    thread->SetReadSocket(false);
    return;
  }
  thread->Terminate();
  if (TThread::CurrentThread() == thread || thread->IsCurrentThread() || thread->IsExecutingOnCurrentThread())
    return;
  thread->WaitFor();
}

void TnyxIdTCPClient::Disconnect(bool ANotifyPeer) {
  // The socket closes only once nobody reads it; an error of a main-thread
  // call run during the wait comes after the clean-up.
  std::exception_ptr pending;
  try {
    StopReading();
  } catch (...) {
    pending = std::current_exception();
  }
  {
    // Taken only after StopReading, so a Disconnect called inside OnRead is not blocked by another
    // thread that is waiting for that same pass.
    std::lock_guard guard(FDisconnectMutex);
    TIdTCPClient::Disconnect(ANotifyPeer);
    // Drops unread bytes of the closed connection; the handler is fetched again because it may be
    // null by now.
    if (TIdIOHandler* io = IOHandler(); io != nullptr && !io->InputBufferIsEmpty()) io->InputBuffer()->Clear();
  }
  if (pending) std::rethrow_exception(pending);
}

void TnyxIdTCPClient::DoOnThread() {
  if (OnThread) OnThread(this);
}

void TnyxIdTCPClient::DoOnRead() {
  if (OnRead) OnRead(this);
}

void TnyxIdTCPClient::DoOnReadException(const Exception& E) {
  if (OnReadException) OnReadException(E);
}

}  // namespace nyx
