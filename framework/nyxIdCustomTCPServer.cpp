/*
 * Runs a server's life cycle and turns accepted sockets into running contexts. SetActive drives
 * it: Startup fills in whatever bindings, I/O handler and scheduler are absent and opens the
 * listening sockets, and Shutdown undoes that in the order listeners, contexts, scheduler. In
 * classic mode each pass of a listener takes a yarn, accepts, builds connection and context, and
 * starts the yarn; a pass that fails hands its pieces to DiscardConnection. From then on the
 * context calls back through the hooks set by BindContext. Contexts, together with the reservation
 * count, is what the listeners, connection threads and deactivating thread share.
 */
#include "framework/nyxIdCustomTCPServer.h"

#include "framework/nyxIdSchedulerOfThread.h"
#include "framework/nyxIdSchedulerOfThreadDefault.h"
#include "framework/nyxIdStack.h"

namespace nyx {

namespace {

// Raised inside the accept path for the ends that are not failures (the
// listener stopped, MaxConnections reached); never reported.
struct TSilentAbort {};

}  // namespace

// ---- TIdListenerThread -----------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true, "", true), FBinding(ABinding), FServer(AServer) {}

void TIdListenerThread::PrepareRunPass() {
  if (OnBeforeRun) OnBeforeRun(this);
}

void TIdListenerThread::BeforeThreadLoop() { FBinding->TakeOwnership(); }

// Errors are swallowed because nothing is lost by it: StopListening closes the socket once more
// after it has joined this thread.
void TIdListenerThread::AfterRun() {
  try {
    FBinding->CloseSocket();
  } catch (...) {
  }
}

// The pause is worked out from the previous one, so FBackOff carries over between passes until a
// started connection sets it back to 0. The sleep ends early when the thread is stopped, so a
// deactivation need not wait it out.
void TIdListenerThread::BackOff() {
  FBackOff = NextBackOff(FBackOff);
  SleepUnlessStopped(FBackOff);
}

// The locals record how far the pass has come. They stay nullptr or false until their piece
// exists, and the catch block passes them all to DiscardConnection, so a new step that makes
// something must record it here too.
void TIdListenerThread::Run() {
  Assert(FServer != nullptr, "Server");
  Assert(FServer->IOHandler() != nullptr, "IOHandler");
  TIdScheduler* scheduler = FServer->Scheduler();
  TIdYarn* yarn = nullptr;
  TIdTCPConnection* connection = nullptr;
  TIdContext* context = nullptr;
  bool reserved = false;
  try {
    // The yarn comes before the accept because Accept takes it as an argument. A listener waiting
    // for a client therefore already holds one, and has to give it back when the wait ends without
    // a connection.
    yarn = scheduler->AcquireYarn();
    TIdIOHandler* handler = FServer->IOHandler()->Accept(FBinding, this, yarn);
    // No handler means there is nothing more to accept: Stop ends the thread's loop, and the throw
    // takes the normal clean-up path so the yarn is returned without a report or a pause.
    if (handler == nullptr) {
      Stop();
      throw TSilentAbort{};
    }
    connection = new TIdTCPConnection(nullptr);
    connection->SetIOHandler(handler);
    // DiscardConnection frees the connection and never the handler, so the handler has to belong
    // to the connection.
    connection->SetManagedIOHandler(true);
    if (FServer->MaxConnections > 0) {
      // The limit is checked after the accept, so MaxConnectionsReached still has a live handler
      // through which to answer the client before the disconnect.
      if (!FServer->ReserveConnection()) {
        FServer->MaxConnectionsReached(handler);
        connection->Disconnect(true);
        throw TSilentAbort{};
      }
      reserved = true;
    }
    context = FServer->ContextClass(connection, FServer->Contexts(), yarn);
    FServer->BindContext(context, reserved);
    FServer->DoContextCreated(context);
    try {
      scheduler->StartYarn(yarn, context);
    } catch (...) {
      // The yarn's thread may own the context already: then it frees it.
      auto* yt = dynamic_cast<TIdYarnOfThread*>(yarn);
      // With both pointers cleared, DiscardConnection leaves them alone; otherwise the context and
      // its connection would be freed here and again by the yarn's thread.
      if (yt && yt->Thread() && yt->Thread()->Task() == context) {
        context = nullptr;
        connection = nullptr;
      }
      throw;
    }
    FBackOff = 0;
  } catch (...) {
    bool silent = false;
    try {
      throw;
    } catch (const TSilentAbort&) {
      silent = true;
    } catch (...) {
    }
    // The exception is kept so that it can be reported after the clean-up: when OnListenException
    // runs, the half-made connection is gone and its slot is free again.
    std::exception_ptr failure = std::current_exception();
    FServer->DiscardConnection(context, connection, yarn, reserved);
    if (!silent) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        WithCurrentException([this](const Exception& e) { FServer->DoListenException(this, e); });
      }
      BackOff();
    }
  }
}

// ---- TIdCustomTCPServer ------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer(TComponent* AOwner)
    : TIdComponent(AOwner),
      FBindings(std::make_unique<TIdSocketHandles>(this)),
      FContexts(std::make_unique<TIdContextThreadList>()) {
  ContextClass = [](TIdTCPConnection* c, TIdContextThreadList* l, TIdYarn* y) -> TIdContext* {
    return new TIdServerContext(c, l, y);
  };
  FContextEvents.BeforeRun = [this](TIdContext* c) { OpenContext(c); };
  // TIdContext::BeforeRun adds the context to the list before it calls this hook, so the
  // connection is counted twice for a moment but never missed. Releasing before OpenContext keeps
  // a slow or raising OnConnect from holding the slot.
  FContextEvents.BeforeRunReserved = [this](TIdContext* c) {
    ReleaseReservation();
    OpenContext(c);
  };
  FContextEvents.Run = [this](TIdContext* c) { return ExecuteContext(c); };
  FContextEvents.AfterRun = [this](TIdContext* c) { CloseContext(c); };
  FContextEvents.Exception = [this](TIdContext* c, const Exception& e) { DoException(c, e); };
}

TIdCustomTCPServer::~TIdCustomTCPServer() = default;

// Deactivation goes through virtual methods. Called from the destructor they would no longer reach
// a derived class's overrides, so it has to happen here.
void TIdCustomTCPServer::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (...) {
  }
  if (FIOHandler != nullptr) SetIOHandler(nullptr);
  TIdComponent::BeforeDestruction();
}

std::vector<TIdListenerThread*> TIdCustomTCPServer::ListenerThreads() {
  std::lock_guard<TCriticalSection> g(FListenerLock);
  return FListenerThreads;
}

// While designing or loading, the value is only stored and Loaded acts on it later. Otherwise a
// failed Startup is rolled back and its own error raised again, leaving the server inactive.
void TIdCustomTCPServer::SetActive(bool AValue) {
  if (IsDesigning() || IsLoading()) {
    FActive = AValue;
    return;
  }
  if (FActive == AValue) return;
  if (AValue) {
    CheckCanActivate();
    try {
      Startup();
    } catch (...) {
      // Through the setter, so Shutdown undoes what Startup began.
      FActive = true;
      // Without FActive set to true first, this call would return at the equality test and undo
      // nothing. An error from the rollback is dropped so that the one from Startup reaches the
      // caller.
      try {
        SetActive(false);
      } catch (...) {
      }
      throw;
    }
    FActive = true;
  } else {
    // Cleared before Shutdown because Shutdown may call SetScheduler(nullptr), which raises while
    // FActive is true.
    FActive = false;
    Shutdown();
  }
}

void TIdCustomTCPServer::Loaded() {
  TIdComponent::Loaded();
  if (FActive) {
    // The stored value has to be taken back first, or SetActive(true) would see no change and
    // never start the server.
    FActive = false;
    SetActive(true);
  }
}

// The Active test comes first, so even setting the same scheduler again raises. The field is
// emptied before the old scheduler is freed, so nothing that runs during the free finds it through
// this server.
void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
  if (FActive) throw EIdException(RSTCPServerSchedulerAlreadyActive);
  if (AValue == FScheduler) return;
  TIdScheduler* old = FScheduler;
  FScheduler = nullptr;
  if (old != nullptr) {
    if (FImplicitScheduler) {
      FImplicitScheduler = false;
      old->Free();
    } else {
      old->RemoveFreeNotification(this);
    }
  }
  FScheduler = AValue;
  if (FScheduler) FScheduler->FreeNotification(this);
  if (FIOHandler) FIOHandler->SetScheduler(FScheduler);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  TIdServerIOHandler* old = FIOHandler;
  FIOHandler = nullptr;
  if (old != nullptr) {
    if (FImplicitIOHandler) {
      FImplicitIOHandler = false;
      old->Free();
    } else {
      old->RemoveFreeNotification(this);
    }
  }
  FIOHandler = AValue;
  if (FIOHandler) {
    FIOHandler->FreeNotification(this);
    // Both setters pass the scheduler on, so the handler ends up with the current one whichever of
    // the two is set first.
    FIOHandler->SetScheduler(FScheduler);
  }
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* AValue) {
  if (AValue == FIntercept) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = AValue;
  if (FIntercept) FIntercept->FreeNotification(this);
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles* AValue) { FBindings->Assign(AValue); }

// A component freed elsewhere is forgotten together with its implicit flag; a later setter or
// Shutdown would otherwise free it a second time.
void TIdCustomTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove) {
    if (AComponent == FScheduler) {
      FScheduler = nullptr;
      FImplicitScheduler = false;
    }
    if (AComponent == FIOHandler) {
      FIOHandler = nullptr;
      FImplicitIOHandler = false;
    }
    if (AComponent == FIntercept) FIntercept = nullptr;
  }
  TIdComponent::Notification(AComponent, AOperation);
}

bool TIdCustomTCPServer::IsIOScheduler() const {
  return FScheduler != nullptr && FScheduler->IsIOScheduler();
}

// What it creates lives for different lengths of time: an implicit scheduler is freed by each
// Shutdown and made anew here, while an implicit I/O handler and the default bindings stay for the
// next activation.
void TIdCustomTCPServer::Startup() {
  {
    std::lock_guard<std::mutex> g(FReserveLock);
    FReserved = 0;
  }
  if (FBindings->Count() == 0) {
    FBindings->Add()->SetIPVersion(Id_IPv4);
    if (StackInstance()->SupportsIPv6()) FBindings->Add()->SetIPVersion(Id_IPv6);
  }
  if (FIOHandler == nullptr) {
    SetIOHandler(new TIdServerIOHandlerStack(this));
    FImplicitIOHandler = true;
  }
  FIOHandler->Init();
  if (FScheduler == nullptr) {
    auto* s = new TIdSchedulerOfThreadDefault(this);
    s->SetName(Name() + "Scheduler");
    s->SpareThreads = SpareThreads;
    SetScheduler(s);
    FImplicitScheduler = true;
  }
  FScheduler->Init();
  if (IsIOScheduler())
    StartListeningIO();
  else
    StartListening();
}

// The order matters: the reuse option must be on the socket before Bind to have an effect, and
// OnBeforeBind comes after it so that a handler can still change the socket's options.
void TIdCustomTCPServer::BindAllocated(TIdSocketHandle* ABinding) {
  if (ReuseSocket != rsOSDependent) ABinding->ReuseSocket = ReuseSocket;
  NotifyBeforeBind(ABinding);
  ABinding->Bind();
  ABinding->SetUseNagle(UseNagle);
  if (AcceptedSendTimeOut > 0) ABinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, AcceptedSendTimeOut);
}

// Works in two passes: every socket is bound before the first listener starts, so a port that is
// taken fails the activation before any client has been accepted.
void TIdCustomTCPServer::StartListening() {
  std::lock_guard<TCriticalSection> g(FListenerLock);
  std::vector<TIdSocketHandle*> bound;
  std::vector<int32_t> positions;
  try {
    for (int32_t i = 0; i < FBindings->Count(); ++i) {
      TIdSocketHandle* b = FBindings->Items(i);
      bool hasListener = false;
      for (TIdListenerThread* t : FListenerThreads) hasListener |= t->Binding() == b;
      // A binding that already has a listener is left alone, so a repeated call opens only the new
      // ones.
      if (hasListener) continue;
      b->AllocateSocket();
      // Recorded before BindAllocated, so that a failing bind closes this socket along with the
      // earlier ones. The position keeps the binding's own number: if the first of two is skipped,
      // the second's thread is still "Listener #2".
      bound.push_back(b);
      positions.push_back(i + 1);
      BindAllocated(b);
    }
  } catch (...) {
    for (TIdSocketHandle* b : bound) {
      try {
        b->CloseSocket();
      } catch (...) {
      }
    }
    throw;
  }
  if (bound.empty()) return;
  NotifyAfterBind();
  const String base = Name().empty() ? String(RSTCPServerDefaultName) : Name();
  for (size_t k = 0; k < bound.size(); ++k) {
    TIdSocketHandle* b = bound[k];
    b->Listen(ListenQueue);
    TIdListenerThread* t = nullptr;
    try {
      t = new TIdListenerThread(this, b);
      t->SetName(base + RSListenerThreadName + IntToStr(positions[k]));
      t->OnBeforeRun = [this](TIdThread* th) { DoBeforeListenerRun(th); };
      t->SetPriority(tpHighest);
      FListenerThreads.push_back(t);
      t->Start();
    } catch (...) {
      // Only this listener is undone here. Those started earlier stay in FListenerThreads, where
      // the rollback in SetActive finds and stops them.
      try {
        b->CloseSocket();
      } catch (...) {
      }
      if (t) {
        std::erase(FListenerThreads, t);
        t->Free();
      }
      throw;
    }
  }
}

void TIdCustomTCPServer::StopListening() {
  std::lock_guard<TCriticalSection> g(FListenerLock);
  // Stop them all, then shut their sockets down: that wakes each accept
  // wait at once. A listener owns its socket and closes it itself
  // (AfterRun); one that had not taken it over yet never waited on it, and
  // the close here is then the real one.
  for (TIdListenerThread* t : FListenerThreads) t->Terminate();
  for (TIdListenerThread* t : FListenerThreads) {
    try {
      t->Binding()->CloseSocket();
    } catch (...) {
    }
  }
  // The joins start only after every listener has been told to stop, so they wind down side by
  // side and the wait is about that of the slowest one, not the sum.
  while (!FListenerThreads.empty()) {
    TIdListenerThread* t = FListenerThreads.front();
    FListenerThreads.erase(FListenerThreads.begin());
    t->WaitFor();
    // The listener has ended: its socket is this thread's again.
    try {
      t->Binding()->TakeOwnership();
      t->Binding()->CloseSocket();
    } catch (...) {
    }
    t->Free();
  }
}

// Here no listener threads exist; the I/O handler gets the listening sockets, and only once all of
// them are bound. On failure every binding is closed, each in its own try, so one failing close
// neither skips the rest nor hides the first error.
void TIdCustomTCPServer::StartListeningIO() {
  try {
    for (int32_t i = 0; i < FBindings->Count(); ++i) {
      TIdSocketHandle* b = FBindings->Items(i);
      b->IO = true;
      b->AllocateSocket();
      BindAllocated(b);
    }
    NotifyAfterBind();
    FIOHandler->SetServer(this);
    for (int32_t i = 0; i < FBindings->Count(); ++i) {
      TIdSocketHandle* b = FBindings->Items(i);
      FIOHandler->PrepareListener(b);
      b->Listen(ListenQueue);
      FIOHandler->Listen(b);
    }
  } catch (...) {
    for (int32_t i = 0; i < FBindings->Count(); ++i) {
      try {
        FBindings->Items(i)->CloseSocket();
      } catch (...) {
      }
    }
    throw;
  }
}

void TIdCustomTCPServer::StopListeningIO() {
  if (FIOHandler) FIOHandler->StopListening();
  for (int32_t i = 0; i < FBindings->Count(); ++i) FBindings->Items(i)->CloseSocket();
}

// Contexts remove themselves under the list's lock, so none can be freed while the loop holds it.
// The yarns are ended after the lock is released: threads on their way out need it in AfterRun,
// and waiting for them while holding it would deadlock.
void TIdCustomTCPServer::StopAllContexts() {
  {
    TIdContextThreadList::TLocked locked(*FContexts);
    for (TIdContext* c : locked.Items()) StopContext(c);
  }
  if (FScheduler) FScheduler->TerminateAllYarns();
}

// Listeners go first so that no new context appears behind the loop in StopAllContexts. An
// implicit scheduler is dropped even when that step raises, and not earlier, since it ends the
// yarns and IsIOScheduler reads it.
void TIdCustomTCPServer::Shutdown() {
  if (IsIOScheduler())
    StopListeningIO();
  else
    StopListening();
  try {
    StopAllContexts();
  } catch (...) {
    if (FImplicitScheduler) SetScheduler(nullptr);
    throw;
  }
  if (FImplicitScheduler) SetScheduler(nullptr);
  if (FIOHandler) FIOHandler->Shutdown();
}

void TIdCustomTCPServer::DiscardConnection(TIdContext* AContext, TIdTCPConnection* AConnection, TIdYarn* AYarn,
                                           bool AReserved) {
  if (AReserved) ReleaseReservation();
  if (AContext != nullptr) {
    // The connection is freed separately below because it can exist without a context; if the
    // context still owned it, it would be freed twice. The list is forgotten because this context
    // is not to be looked up there.
    AContext->OwnsConnection = false;
    AContext->RemoveFromList();
    TObject::Free(AContext);
  }
  if (AConnection != nullptr) AConnection->Free();
  if (AYarn != nullptr && FScheduler != nullptr) {
    try {
      FScheduler->TerminateYarn(AYarn);
    } catch (...) {
    }
  }
}

// A ContextClass may return a context not derived from TIdServerContext; it gets the same hooks
// but no server pointer.
void TIdCustomTCPServer::BindContext(TIdContext* AContext, bool AReserved) {
  if (auto* sc = dynamic_cast<TIdServerContext*>(AContext)) sc->FServer = this;
  // The reservation ends once the context is in Contexts, where the count sees it.
  AContext->OnBeforeRun = AReserved ? FContextEvents.BeforeRunReserved : FContextEvents.BeforeRun;
  AContext->OnRun = FContextEvents.Run;
  AContext->OnAfterRun = FContextEvents.AfterRun;
  AContext->OnException = FContextEvents.Exception;
}

// Check and increment share one lock, so two listeners cannot both take the last slot. With
// MaxConnections 10, 8 contexts and 1 reservation, 9 is below 10 and the slot is granted; the next
// call sees 8 + 2 = 10 and is refused.
bool TIdCustomTCPServer::ReserveConnection() {
  std::lock_guard<std::mutex> g(FReserveLock);
  // Contexts may hold one that still has its reservation for an instant:
  // the count errs on the safe side.
  if (FContexts->Count() + FReserved >= MaxConnections) return false;
  ++FReserved;
  return true;
}

void TIdCustomTCPServer::ReleaseReservation() {
  std::lock_guard<std::mutex> g(FReserveLock);
  // The count must not drop below 0, or ReserveConnection would admit more than MaxConnections.
  if (FReserved > 0) --FReserved;
}

void TIdCustomTCPServer::DoContextCreated(TIdContext* AContext) {
  if (OnContextCreated) OnContextCreated(AContext);
}

// The intercept is in place before DoConnect, so whatever OnConnect sends or reads already passes
// through it. Accept may give nullptr, and the connection then runs without one.
void TIdCustomTCPServer::OpenContext(TIdContext* AContext) {
  if (FIntercept != nullptr && AContext->Connection() != nullptr) {
    TIdTCPConnection* c = AContext->Connection();
    TIdConnectionIntercept* ci = FIntercept->Accept(c);
    if (c->IOHandler()) c->IOHandler()->SetIntercept(ci);
    if (ci) ci->Connect(c);
  }
  DoConnect(AContext);
}

// OnDisconnect runs while the intercept still works. The handler lets go of the intercept before
// it is freed, so it never holds a dangling pointer.
void TIdCustomTCPServer::CloseContext(TIdContext* AContext) {
  DoDisconnect(AContext);
  TIdTCPConnection* c = AContext->Connection();
  if (c && c->IOHandler() && c->IOHandler()->Intercept()) {
    TIdConnectionIntercept* ci = c->IOHandler()->Intercept();
    ci->Disconnect();
    c->IOHandler()->SetIntercept(nullptr);
    ci->Free();
  }
}

TIdTCPConnection* TIdCustomTCPServer::NewTCPConnection() { return new TIdTCPConnection(nullptr); }

void TIdCustomTCPServer::NotifyBeforeBind(TIdSocketHandle* AHandle) {
  if (OnBeforeBind) OnBeforeBind(AHandle);
}

void TIdCustomTCPServer::NotifyAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdCustomTCPServer::DoBeforeListenerRun(TIdThread* AThread) {
  if (OnBeforeListenerRun) OnBeforeListenerRun(AThread);
}

void TIdCustomTCPServer::DoConnect(TIdContext* AContext) {
  if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::DoDisconnect(TIdContext* AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

void TIdCustomTCPServer::DoException(TIdContext* AContext, const Exception& AException) {
  if (OnException) OnException(AContext, AException);
}

// One pass of the connection's loop: false ends it. OnExecute is called again as long as the
// connection lasts, so a handler can deal with one request and return.
bool TIdCustomTCPServer::ExecuteContext(TIdContext* AContext) {
  if (OnExecute) OnExecute(AContext);
  TIdTCPConnection* c = AContext->Connection();
  return c != nullptr && c->Connected();
}

void TIdCustomTCPServer::DoListenException(TIdListenerThread* AThread, const Exception& AException) {
  if (OnListenException) OnListenException(AThread, AException);
}

void TIdCustomTCPServer::StopContext(TIdContext* AContext) {
  TIdTCPConnection* c = AContext->Connection();
  Assert(c != nullptr, "Connection");
  // Disconnect from here would race the connection's own thread on its
  // buffers and intercept. The socket belongs to that thread: CloseSocket
  // from here only shuts it down, which wakes the thread; its read sees the
  // end and it closes the socket and the rest itself.
  if (TIdIOHandlerSocket* s = c->Socket(); s && s->Binding()) {
    s->Binding()->CloseSocket();
    return;
  }
  // Reached only when there is no socket binding to shut down, so the connection itself has to be
  // ended from here.
  c->Disconnect(false);
}

// Without a connection or handler the reply is dropped silently.
void TIdCustomTCPServer::WriteReply(TIdContext* AContext, TIdReply* AReply) {
  TIdTCPConnection* c = AContext->Connection();
  if (c && c->IOHandler()) c->IOHandler()->Write(AReply->FormattedReply());
}

}  // namespace nyx
