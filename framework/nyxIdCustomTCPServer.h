// TIdCustomTCPServer: accepts TCP connections on its bindings and runs each
// as a context on a yarn of its scheduler. Classic mode: one listener thread
// per binding accepts through the server I/O handler (TIdServerIOHandlerStack
// unless set) and one thread per connection (TIdSchedulerOfThreadDefault
// unless set) runs OnExecute while the connection stays connected. With the
// completion-port scheduler (TnyxIdSchedulerOfIO, IsIOScheduler) the server
// binds and listens itself and hands the sockets to its I/O handler.
//
// Without bindings, Startup listens on DefaultPort for IPv4 and, where the
// stack supports it, IPv6. Deactivation stops the listeners and shuts their
// sockets down, which wakes their accept waits at once, joins them, shuts
// every connection's socket down, and returns once every connection thread
// has ended. Each socket is closed by the thread that owns it: a listening
// socket by its listener, a connection's by its thread. MaxConnections counts the connections still on their way into
// Contexts too, so a burst of connects cannot pass it.
//
// Threads: Active, Bindings, Scheduler and IOHandler are changed on one
// thread (the owner's). OnConnect, OnExecute, OnDisconnect and OnException
// run on the connection's thread; OnContextCreated, OnListenException and
// OnBeforeListenerRun on a listener thread; OnBeforeBind and OnAfterBind on
// the thread that activates. Contexts is a locked list (taken before a
// connection's own locks). Owns its bindings, its listener threads, and an
// implicit scheduler or I/O handler; references the others.
//
// Raises EIdException "Cannot change the scheduler while the server is
// Active.", the bind errors ("Could not bind socket.") from Active := true
// (the server is left inactive), and what the event handlers raise where
// they run on the calling thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/nyxIdComponent.h"
#include "framework/nyxIdContext.h"
#include "framework/nyxIdIntercept.h"
#include "framework/nyxIdReply.h"
#include "framework/nyxIdScheduler.h"
#include "framework/nyxIdServerIOHandler.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdTCPConnection.h"
#include "framework/nyxIdThread.h"
#include "framework/nyxIdThreadSafe.h"

namespace nyx {

inline constexpr const char* RSTCPServerSchedulerAlreadyActive =
    "Cannot change the scheduler while the server is Active.";
inline constexpr const char* RSTCPServerDefaultName = "IdCustomTCPServer";
inline constexpr const char* RSListenerThreadName = " Listener #";

class TIdCustomTCPServer;

class TIdServerContext : public TIdContext {
  NYX_CLASSNAME(TIdServerContext)
 public:
  using TIdContext::TIdContext;
  TIdCustomTCPServer* Server() const { return FServer; }

 private:
  friend class TIdCustomTCPServer;
  TIdCustomTCPServer* FServer = nullptr;
};

class TIdListenerThread : public TIdThread {
  NYX_CLASSNAME(TIdListenerThread)
 public:
  // A suspended looping thread for the binding.
  TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding);

  TIdSocketHandle* Binding() const { return FBinding; }
  TIdCustomTCPServer* Server() const { return FServer; }
  std::function<void(TIdThread* AThread)> OnBeforeRun;

 protected:
  // Takes over the listening socket: from then on a deactivation only shuts
  // it down, which wakes the accept wait at once, and this thread closes it.
  void BeforeThreadLoop() override;
  void AfterRun() override;
  void PrepareRunPass() override;
  // One accept per call.
  void Run() override;

  TIdSocketHandle* FBinding;
  TIdCustomTCPServer* FServer;

 private:
  // Pause after a failed accept path, so a listener whose accepts or yarns
  // keep failing does not spin.
  void BackOff();
  uint32_t FBackOff = 0;
};

using TIdServerThreadEvent = std::function<void(TIdThread* AThread)>;
using TIdListenExceptionEvent = std::function<void(TIdListenerThread* AThread, const Exception& AException)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;

class TIdCustomTCPServer : public TIdComponent {
  NYX_CLASSNAME(TIdCustomTCPServer)
 public:
  explicit TIdCustomTCPServer(TComponent* AOwner = nullptr);
  ~TIdCustomTCPServer() override;
  // Active false, the I/O handler released, then the owned lists freed.
  void BeforeDestruction() override;

  bool Active() const { return FActive; }
  virtual void SetActive(bool AValue);
  TIdScheduler* Scheduler() const { return FScheduler; }
  virtual void SetScheduler(TIdScheduler* AValue);
  bool ImplicitScheduler() const { return FImplicitScheduler; }
  TIdSocketHandles* Bindings() const { return FBindings.get(); }
  virtual void SetBindings(const TIdSocketHandles* AValue);
  TIdServerIOHandler* IOHandler() const { return FIOHandler; }
  virtual void SetIOHandler(TIdServerIOHandler* AValue);
  bool ImplicitIOHandler() const { return FImplicitIOHandler; }
  TIdServerIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdServerIntercept* AValue);
  uint16_t DefaultPort() const { return FBindings->DefaultPort; }
  virtual void SetDefaultPort(uint16_t AValue) { FBindings->DefaultPort = AValue; }
  TIdContextThreadList* Contexts() const { return FContexts.get(); }
  // Listener threads now running (for inspection; changed under its lock).
  std::vector<TIdListenerThread*> ListenerThreads();

  TIdContextClass ContextClass;
  int32_t ListenQueue = 15;
  int32_t MaxConnections = 0;  // 0: no limit
  // Threads the server's own scheduler keeps made and parked ahead, so an
  // accepted connection never waits for the OS to make its thread
  // (TIdSchedulerOfThreadDefault::SpareThreads); 0: none.
  int32_t SpareThreads = 0;
  TIdReuseSocket ReuseSocket = rsOSDependent;
  int32_t TerminateWaitTime = 5000;  // stored, never read
  bool UseNagle = true;
  // The send time-out (ms) accepted sockets start with, set on the
  // listening sockets, which hand it on (0: the system's). A connection
  // that sets the same value again makes no call.
  int32_t AcceptedSendTimeOut = 0;

  TIdContextEvent OnContextCreated;
  TIdContextEvent OnConnect;
  TIdContextEvent OnDisconnect;
  TIdContextEvent OnExecute;
  TIdContextExceptionEvent OnException;
  TIdListenExceptionEvent OnListenException;
  TIdSocketHandleEvent OnBeforeBind;
  std::function<void(TObject* ASender)> OnAfterBind;
  TIdServerThreadEvent OnBeforeListenerRun;

  // ---- the accept path's steps (listener thread) ----
  virtual void CheckCanActivate() {}
  virtual void DoContextCreated(TIdContext* AContext);
  // Before-run of every context: the server intercept, then DoConnect.
  virtual void OpenContext(TIdContext* AContext);
  // After-run: DoDisconnect, then the connection intercept is freed.
  virtual void CloseContext(TIdContext* AContext);
  virtual TIdTCPConnection* NewTCPConnection();
  virtual void NotifyBeforeBind(TIdSocketHandle* AHandle);
  virtual void NotifyAfterBind();
  virtual void DoBeforeListenerRun(TIdThread* AThread);
  virtual void DoConnect(TIdContext* AContext);
  virtual void DoDisconnect(TIdContext* AContext);
  virtual void DoException(TIdContext* AContext, const Exception& AException);
  // The run of every context: OnExecute, then whether still connected.
  virtual bool ExecuteContext(TIdContext* AContext);
  virtual void DoListenException(TIdListenerThread* AThread, const Exception& AException);
  virtual void MaxConnectionsReached(TIdIOHandler* AIOHandler) { (void)AIOHandler; }
  // Ends a connection from the deactivating thread: its socket is shut down
  // (which wakes its thread), the close and everything else are left to
  // the connection's own thread.
  virtual void StopContext(TIdContext* AContext);
  virtual void WriteReply(TIdContext* AContext, TIdReply* AReply);

  // Gives a new context its server and the server's run hooks; a held
  // reservation ends when the context reaches Contexts.
  void BindContext(TIdContext* AContext, bool AReserved);
  // Undoes an accept that did not become a running connection: each of
  // the pieces made so far (any may be nullptr) is freed, the yarn through
  // the scheduler, and a held reservation given back.
  void DiscardConnection(TIdContext* AContext, TIdTCPConnection* AConnection, TIdYarn* AYarn, bool AReserved);
  // Reserves a connection slot under MaxConnections; false when full.
  bool ReserveConnection();
  // Gives back a slot whose context reached Contexts or never will.
  void ReleaseReservation();

 protected:
  virtual void Startup();
  virtual void Shutdown();
  virtual void StartListening();
  virtual void StopListening();
  virtual void StartListeningIO();
  virtual void StopListeningIO();
  void StopAllContexts();
  bool IsIOScheduler() const;

  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // Read from any thread (a component may be started on a helper thread).
  std::atomic<bool> FActive{false};
  TIdScheduler* FScheduler = nullptr;
  bool FImplicitScheduler = false;
  std::unique_ptr<TIdSocketHandles> FBindings;
  bool FImplicitIOHandler = false;
  TIdServerIOHandler* FIOHandler = nullptr;
  TIdServerIntercept* FIntercept = nullptr;
  TCriticalSection FListenerLock;
  std::vector<TIdListenerThread*> FListenerThreads;
  std::unique_ptr<TIdContextThreadList> FContexts;

 private:
  // The steps of binding an allocated listening socket, for both listening modes.
  void BindAllocated(TIdSocketHandle* ABinding);

  std::mutex FReserveLock;
  int32_t FReserved = 0;  // accepted, not yet in Contexts
  // The events BindContext gives every context, made once and shared.
  struct TContextEvents {
    TIdContextEvent BeforeRun, BeforeRunReserved, AfterRun;
    TIdContextRun Run;
    TIdContextExceptionEvent Exception;
  };
  TContextEvents FContextEvents;
};

}  // namespace nyx
