/*
 * Runs a WebSocket and HTTP server component on top of an inner TCP server: it opens and stops the
 * listener, gives each accepted socket a connection object and drives that connection's reads. A
 * socket passes through OnServerConnectEvent, which configures the connection and stores it in the
 * context's data, then through repeated OnServerExecuteEvent passes, then through
 * OnServerDisconnectEvent, which takes it out again. Until a connection is Enabled its input goes
 * to FRouter; HTTP requests take FPipeline's steps, and both reach the server through small host
 * adapters. Context data changes under the context list's lock, and run-time activation is
 * serialized by FActiveLock.
 */
#include "websocket/nyxWebSocket_Server.h"

#include <algorithm>
#include <mutex>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdInterceptThrottler.h"
#include "framework/nyxIdStack.h"
#include "framework/nyxIdSystem.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_FanOut.h"
#include "websocket/nyxWebSocket_LoadBalancer_Client.h"
#include "websocket/nyxWebSocket_TLS.h"

namespace nyx {

namespace {

// How long an enabled connection's thread waits for input in one pass. Its
// writers do not need the thread, and a shutdown from another thread wakes
// it, so it sleeps long; queued messages are flushed at each pass.
constexpr int32_t cWSIdleWait = 500;

// WriteTimeOut wins when it is positive, otherwise SafetyWriteTimeOut applies: 5000 and 30000 give
// 5000, 0 and 30000 give 30000. The result can still be zero or less, so callers clamp or test it
// before use.
int32_t SendTimeOutOf(const TnyxWSOptionsServer& aOptions) {
  return aOptions.WriteTimeOut > 0 ? aOptions.WriteTimeOut : aOptions.SafetyWriteTimeOut;
}

}  // namespace

// ---- the helper thread of Start, Stop and ReStart ----

class TnyxWSServer_Fw_Base::TServerThread : public TThread {
 public:
  // Created suspended, so RunServerThread can list the thread before Execute begins. FServer is a
  // plain pointer: the component has to wait for this thread before it goes away, which
  // JoinServerThreads does.
  TServerThread(TnyxWSServer_Fw_Base* aServer, String aMethod)
      : TThread(true), FServer(aServer), FMethod(std::move(aMethod)) {}

 protected:
  // Holds FActiveLock, then the component's own lock, for the whole action, so no other thread's
  // SetActive can slip between the stop and the start of a restart. SetActive locks FActiveLock
  // again on this same thread, so that mutex has to be recursive.
  void Execute() override {
    if (!FServer) return;
    std::lock_guard active(FServer->FActiveLock);
    std::lock_guard guard(*FServer);
    try {
      if (FMethod == "start") {
        FServer->SetActive(true);
      } else if (FMethod == "stop") {
        FServer->SetActive(false);
      } else if (FMethod == "restart") {
        // Stopping waits for every connection thread, so the start that
        // follows finds the port free.
        FServer->FRestarting = true;
        // The flag falls back even when the stop or the start throws. ApplyActive reads it to keep
        // the extension settings already published instead of taking the component's current ones.
        const auto done = OnScopeExit([this] { FServer->FRestarting = false; });
        FServer->SetActive(false);
        FServer->SetActive(true);
      }
    } catch (const Exception& e) {
      // Start, Stop and ReStart have returned long before a failure shows, so it can only be
      // reported through the exception event, not thrown to their caller.
      FServer->DoNotifyException(e.Message(), &e);
    }
  }

 private:
  TnyxWSServer_Fw_Base* FServer;
  String FMethod;
};

// ---- TnyxWSServer_Fw_Base ----

TnyxWSServer_Fw_Base::TnyxWSServer_Fw_Base(TComponent* AOwner)
    : TnyxWSComponent_Server(AOwner),
      FOptions(MakeOwned<TnyxWSOptionsServer>()),
      FSecurityOptions(MakeOwned<TnyxWSSecurity_Options>()),
      FQueueOptions(MakeOwned<TnyxWSQueueServer_Options>()),
      FEngine(this, {.OnException = [this](const Exception& e) { DoException(nullptr, e.Message(), &e); },
                     .OnGetPassword = [this](String& p) { OnGetPasswordEvent(p); },
                     .OnALPNSelect = [this](TObject* sender, TStrings* offered,
                                            String& chosen) { OnSSLALPNSelectEvent(sender, offered, chosen); }}),
      FHTTPUploadFiles(MakeOwned<TnyxHTTPUploadFilesServer>()),
      FHTTP2Options(MakeOwned<TnyxWSHTTP2Server_Options>()),
      FAuthentication(MakeOwned<TnyxWSAuthenticationServer_Options>()),
      FFallBack(MakeOwned<TnyxWSFallBack_Options>()),
      FLoadBalancerRelay({.Wire = [this](TnyxWSLoadBalancerClient& c) { WireLoadBalancer(c); },
                          .Notice = [this](TnyxWSConnection* c, bool active,
                                           String& text) { DoLoadBalancerClientConnection(c, active, text); },
                          .Failed = [this](TnyxWSConnection* c,
                                           const Exception& e) { DoException(c, e.Message(), &e); }}),
      FServerAuthentication(std::make_unique<TnyxWSServerAuthentication>(FAuthentication.get())) {
  Extensions()->SetMode(appServer);
  FServerAuthentication->OnAuthentication = [this](TnyxWSConnection* c, const String& u, const String& p,
                                                   bool& ok) { DoAuthenticationEvent(c, u, p, ok); };
  FServerAuthentication->OnUnknownAuthentication = [this](TnyxWSConnection* c, const String& t, const String& d,
                                                          String& u, String& p, bool& ok) {
    if (OnUnknownAuthentication) OnUnknownAuthentication(c, t, d, u, p, ok);
  };
  // These handlers are built once and assigned to each connection in OnServerConnectEvent, so
  // accepting a socket does not build new closures. They capture this component, so it has to
  // outlive the connections that carry them.
  FConnectionEvents.Received = [this](TnyxWSConnection* c, TnyxWSReceived& r) { Receive(c, r); };
  FConnectionEvents.Update = [this](TnyxWSConnection* c, int32_t t) { OnServerUpdateEvent(c, t); };
  FConnectionEvents.Handshake = [this](TnyxWSConnection* c, TStringList*& h) { DoEventHandshake(c, h); };
  // The channel item holds a counted reference to the connection. Its channel name and the
  // connection's Guid are the pair by which UnSubscription finds it again, so both handlers have
  // to use the same two values.
  FConnectionEvents.Subscription = [this](TnyxWSConnection* c, const String& ch) {
    auto item = std::make_shared<TnyxQueueItemChannel>();
    item->SetID(c->Guid());
    item->SetQueue(ch);
    item->Connection = TnyxRef<TnyxWSConnection>(c);
    Channels().AddItem(item);
  };
  FConnectionEvents.UnSubscription = [this](TnyxWSConnection* c, const String& ch) {
    Channels().DeleteItem(ch, c->Guid());
  };
  // The downcast holds because OnServerConnectEvent creates every connection of this server as a
  // TnyxWSConnectionServer.
  FConnectionEvents.HTTP2Request = [this](TnyxWSConnection_Base_HTTP2* c, const std::vector<String>& h,
                                          const TIdBytes* b, uint32_t r, uint32_t p, TStream* s) {
    OnHTTP2RequestEvent(static_cast<TnyxWSConnectionServer*>(c), h, b, r, p, s);
  };
}

TnyxWSServer_Fw_Base::~TnyxWSServer_Fw_Base() = default;

// Helper threads work on this component through a plain pointer, so they are waited for before the
// base class starts to free it. The second call in BeforeDestruction then finds an empty list
// unless a thread was started in between.
void TnyxWSServer_Fw_Base::FreeInstance() {
  JoinServerThreads();
  TnyxWSComponent_Server::FreeInstance();
}

// The order matters: helper threads end first so none can restart the server, then the listener
// stops while the inner server still exists, then the timers stop, and the load balancer relay
// closes before the base class goes on.
void TnyxWSServer_Fw_Base::BeforeDestruction() {
  JoinServerThreads();
  try {
    // GetTCPServer may return nullptr during destruction, hence the test. A stop that throws is
    // swallowed so that the timers and the relay below are still shut down.
    if (TIdCustomTCPServer* server = GetTCPServer(); server && server->Active()) SetActive(false);
  } catch (...) {
  }
  StopHeartBeatTimeout();
  StopHeartBeat();
  StopWatchDog();
  StopConnectionsFree();
  // Its events call into this component.
  FLoadBalancerRelay.Close();
  TnyxWSComponent_Server::BeforeDestruction();
}

// Created on first use, by exactly one thread. Code that only needs to know whether groups were
// ever used tests FGroups itself, as OnServerDisconnectEvent does, and so does not create them.
TnyxWSServerGroups* TnyxWSServer_Fw_Base::Groups() {
  std::call_once(FGroupsOnce, [this] { FGroups = MakeOwned<TnyxWSServerGroups>(); });
  return FGroups.get();
}

// Created on first use like Groups. OnServerConnectEvent tests FThrottle directly, so a server
// whose application never asks for the throttle installs no throttler on its sockets.
TnyxWSThrottle* TnyxWSServer_Fw_Base::Throttle() {
  std::call_once(FThrottleOnce, [this] { FThrottle = MakeOwned<TnyxWSThrottle>(); });
  return FThrottle.get();
}

uint16_t TnyxWSServer_Fw_Base::Port() { return GetTCPServer()->DefaultPort(); }
void TnyxWSServer_Fw_Base::SetPort(uint16_t aValue) { GetTCPServer()->SetDefaultPort(aValue); }
TIdSocketHandles* TnyxWSServer_Fw_Base::Bindings() { return GetTCPServer()->Bindings(); }
int32_t TnyxWSServer_Fw_Base::MaxConnections() { return GetTCPServer()->MaxConnections; }
void TnyxWSServer_Fw_Base::SetMaxConnections(int32_t aValue) { GetTCPServer()->MaxConnections = aValue; }
int32_t TnyxWSServer_Fw_Base::Count() { return GetTCPServer()->Contexts()->Count(); }

// Returns a copy made under the lock, because start-up and shutdown replace the secret while
// connection threads may be asking for it.
String TnyxWSServer_Fw_Base::WatchDogMonitorSecret() const {
  std::lock_guard guard(FSecretLock);
  return FWatchDogMonitorSecret;
}

// ---- TLS ----

bool TnyxWSServer_Fw_Base::SSL() {
  // While the component is being loaded or designed only the stored property counts; at run time
  // the engine's actual state does. Loaded compares the two to see what still has to be applied.
  if (IsDesigning() || IsLoading()) return FSSL;
  return FEngine.TLSActive(*GetTCPServer());
}

// While loading, only the wish is stored and Loaded applies it. At run time, turning TLS on when a
// handler exists changes nothing, and turning it off takes the handler from the server.
void TnyxWSServer_Fw_Base::SetSSL(bool aValue) {
  FSSL = aValue;
  if (IsLoading() || IsDesigning()) return;
  if (!aValue) {
    FEngine.SetTLSHandler(*GetTCPServer(), nullptr);
    return;
  }
  if (FEngine.HandlerSSL()) return;
  TIdServerIOHandlerSSLBase* handler = nullptr;
  try {
    DoCreateSSLHandler(sslServer, handler);
  } catch (...) {
    // No handler came about, so the property goes back to off before the caller sees the
    // exception; otherwise FSSL would claim TLS to every connection made later.
    FSSL = false;
    throw;
  }
  FEngine.SetTLSHandler(*GetTCPServer(), handler);
}

void TnyxWSServer_Fw_Base::OnGetPasswordEvent(String& aPassword) { aPassword = SSLOptions()->Password; }

// Port 0 stands for every port. With SSLOptions.Port 443, port 443 gets TLS and port 80 leaves
// UseSSL as the caller set it; this never sets it to false.
void TnyxWSServer_Fw_Base::OnQuerySSLPortEvent(uint16_t aPort, bool& UseSSL) {
  if (SSLOptions()->Port == 0 || SSLOptions()->Port == aPort) UseSSL = true;
}

// "h2" wins whenever HTTP/2 is enabled and the client offers it, and the application is then not
// asked. In all other cases the choice is left to OnSSLALPNSelect, or stays as it came.
void TnyxWSServer_Fw_Base::OnSSLALPNSelectEvent(TObject* Sender, TStrings* aProtocols, String& aProtocol) {
  if (HTTP2Options()->Enabled && aProtocols && aProtocols->IndexOf("h2") >= 0) {
    aProtocol = "h2";
    return;
  }
  if (OnSSLALPNSelect) OnSSLALPNSelect(Sender, aProtocols, aProtocol);
}

// The application may supply its own handler, which is then used as it is: OnSSLAfterCreateHandler
// is raised only for a handler the engine makes here.
void TnyxWSServer_Fw_Base::DoCreateSSLHandler(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) return;
  aHandler = FEngine.NewTLSHandler([&](TIdServerIOHandlerSSLBase* handler) {
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, handler);
  });
}

bool TnyxWSServer_Fw_Base::ThreadPool() {
  if (IsDesigning() || IsLoading()) return FThreadPool;
  return FEngine.PoolActive(*GetTCPServer());
}

void TnyxWSServer_Fw_Base::SetThreadPool(bool aValue) {
  FThreadPool = aValue;
  if (IsLoading() || IsDesigning()) return;
  FEngine.SetThreadPool(*GetTCPServer(), aValue);
}

bool TnyxWSServer_Fw_Base::Active() {
  if (IsDesigning() || IsLoading()) return FActive;
  return GetTCPServer()->Active();
}

// During loading the value is only remembered, since TLS and the thread pool may not have been
// applied yet; Loaded opens the server after them.
void TnyxWSServer_Fw_Base::SetActive(bool aValue) {
  if (IsLoading() || IsDesigning()) {
    FActive = aValue;
    return;
  }
  std::lock_guard active(FActiveLock);
  ApplyActive(aValue);
}

// Expects FActiveLock to be held. Starting a running server does nothing, while a stop runs all
// its steps even if the server is already inactive, so the timers are stopped in either case.
void TnyxWSServer_Fw_Base::ApplyActive(bool aValue) {
  TIdCustomTCPServer* server = GetTCPServer();
  if (aValue && server->Active()) return;
  if (aValue) {
    auto* http = dynamic_cast<TnyxWSHTTPCustomServer*>(server);
    // Has to come before the server opens: the engine prepares the inner server with the TLS wish
    // and the log. The first request's time is raised to at least 1 for our own HTTP server class;
    // any other class passes 0.
    FEngine.Prepare(*server, FSSL, *LogFile(), http ? std::max(http->HandshakeTimeOut, 1) : 0);
    // The settings the application made before it started the server; a
    // restart of its own keeps those it ran with.
    if (!FRestarting) {
      std::lock_guard guard(FSharedExtensionsLock);
      PublishExtensions();
    }
  }
  // Only a stop gets here with an active server, since a start has returned above. The connections
  // are told to go before the inner server is closed.
  if (server->Active()) DisconnectAll();
  if (!aValue) {
    StopHeartBeatTimeout();
    StopHeartBeat();
  }
  // Set before SetActive so that they are in place when the first socket is accepted. A negative
  // send time-out becomes 0.
  server->UseNagle = UseNagle;
  server->AcceptedSendTimeOut = std::max(SendTimeOutOf(*Options()), 0);
  server->SetActive(aValue);
  // The timers start only after the listener has opened without throwing, so a failed start leaves
  // none of them started by this call.
  if (aValue) {
    StartHeartBeat();
    StartConnectionsFree();
    if (WatchDog()->Enabled) StartWatchDog();
  } else {
    StopWatchDog();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
  }
}

// Applies what was only stored while loading, where it differs from the real state. Activation
// comes last because it opens the listener with the TLS handler and thread pool set by the two
// lines above.
void TnyxWSServer_Fw_Base::Loaded() {
  TnyxWSComponent_Server::Loaded();
  if (FSSL != SSL()) SetSSL(FSSL);
  if (FThreadPool != ThreadPool()) SetThreadPool(FThreadPool);
  if (FActive != Active()) SetActive(FActive);
}

// Does not wait for the new thread. Finished threads are freed here, so repeated starts and stops
// do not pile up; FServerThreadsLock guards the list against concurrent calls.
void TnyxWSServer_Fw_Base::RunServerThread(const char* aMethod) {
  std::lock_guard guard(FServerThreadsLock);
  // Finished ones go; the component waits for the others when it is freed.
  std::erase_if(FServerThreads, [](TThread* t) {
    if (!t->Finished()) return false;
    t->Free();
    return true;
  });
  // The thread is suspended until Start. Listing it first means JoinServerThreads can find it from
  // the moment it runs.
  auto* thread = new TServerThread(this, aMethod);
  FServerThreads.push_back(thread);
  thread->Start();
}

// The list is emptied under the lock but the threads are freed outside it, so the wait for a long
// stop does not block another thread that needs the list.
void TnyxWSServer_Fw_Base::JoinServerThreads() {
  std::vector<TThread*> threads;
  {
    std::lock_guard guard(FServerThreadsLock);
    threads.swap(FServerThreads);
  }
  for (TThread* t : threads) t->Free();
}

// Returns at once; the work happens on a helper thread, and a failure arrives through the
// exception event. Several calls in a row each get a thread, and these take turns on FActiveLock.
void TnyxWSServer_Fw_Base::Start() { RunServerThread("start"); }
void TnyxWSServer_Fw_Base::Stop() { RunServerThread("stop"); }
void TnyxWSServer_Fw_Base::ReStart() { RunServerThread("restart"); }

// ---- connections ----

TnyxWSConnectionServer* TnyxWSServer_Fw_Base::ContextConnection(TIdContext* AContext) {
  // Gives nullptr for a missing context, for one whose data is not set yet or was already taken
  // out, and for data of another class.
  return AContext ? dynamic_cast<TnyxWSConnectionServer*>(AContext->Data()) : nullptr;
}

void TnyxWSServer_Fw_Base::SetContextConnection(TIdContext* AContext, TnyxWSConnectionServer* aConnection) {
  // Other threads read Data under the list's lock and take a reference
  // there: a connection leaves Data under it before its owner lets go.
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  AContext->SetData(aConnection);
}

// Has to be paired with UnLockList on the same path. SetContextConnection needs this lock too, so
// sockets can neither hand over nor give up their connection while it is held.
void TnyxWSServer_Fw_Base::LockList() { GetTCPServer()->Contexts()->LockList(); }
void TnyxWSServer_Fw_Base::UnLockList() { GetTCPServer()->Contexts()->UnlockList(); }

// The references keep the listed connections alive after the list's lock is released, so a caller
// can write to them without holding it. Connections that are not upgraded yet or already gone are
// left out; the newest contexts come first.
std::vector<TnyxRef<TnyxWSConnectionServer>> TnyxWSServer_Fw_Base::Snapshot() {
  std::vector<TnyxRef<TnyxWSConnectionServer>> list;
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  list.reserve(locked.Items().size());
  for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it) {
    TnyxWSConnectionServer* c = ContextConnection(*it);
    if (c && c->Enabled() && !c->Disconnected()) list.emplace_back(c);
  }
  return list;
}

// With the connections optimization on, the lookup goes to its own registry; otherwise the
// contexts are scanned one by one under the list's lock. The reference is taken before that lock
// is released; an unknown Guid gives an empty one.
TnyxRef<TnyxWSConnection> TnyxWSServer_Fw_Base::GetConnectionByGuid(const String& aGuid) {
  if (Optimizations()->Connections()->Enabled) return Connections().GetConnection(aGuid);
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  for (TIdContext* context : locked.Items()) {
    TnyxWSConnectionServer* c = ContextConnection(context);
    if (c && c->Guid() == aGuid) return TnyxRef<TnyxWSConnection>(c);
  }
  return {};
}

// The index counts contexts, including those still in their handshake, and shifts as sockets come
// and go, so it identifies a connection only for the moment. A negative or too large index gives
// an empty reference.
TnyxRef<TnyxWSConnection> TnyxWSServer_Fw_Base::GetConnectionByIndex(int32_t Index) {
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  if (Index < 0 || size_t(Index) >= locked.Items().size()) return {};
  return TnyxRef<TnyxWSConnection>(ContextConnection(locked.Items()[size_t(Index)]));
}

// References are collected under the list's lock and the connections closed after it is released:
// closing may take time, and connection threads need the same lock to leave. Unlike Snapshot this
// includes connections that are not Enabled yet.
void TnyxWSServer_Fw_Base::DisconnectAll() {
  std::vector<TnyxRef<TnyxWSConnectionServer>> all;
  {
    TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
    for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it)
      if (TnyxWSConnectionServer* c = ContextConnection(*it)) all.emplace_back(c);
  }
  for (const auto& c : all) {
    if (c->Freed() || c->Disconnected()) continue;
    try {
      // From this thread the socket is only shut down; its own thread
      // closes it. An HTTP/2 session ends gracefully: GOAWAY NO_ERROR with
      // the last stream it took, then the same disconnect.
      if (c->Transport() == trpHTTP2)
        c->Close(TnyxWSConnection::cWSCloseNormalCode);
      else
        c->DisconnectPeer(false);
    } catch (const Exception& e) {
      // One connection that fails to close is reported and the loop goes on with the rest.
      DoException(c.Get(), e.Message(), &e);
    }
  }
}

// ---- the inner server's events ----

void TnyxWSServer_Fw_Base::SetExtensions(const TnyxWSExtensions& aValue) {
  // Storing and publishing happen under one lock, so SharedExtensions cannot hand out a copy made
  // halfway through the change. Connections accepted earlier keep the copy they were given.
  std::lock_guard guard(FSharedExtensionsLock);
  TnyxWSComponent_Server::SetExtensions(aValue);
  PublishExtensions();
}

// The caller has to hold FSharedExtensionsLock. A fresh copy replaces the pointer rather than
// changing the old object, because existing connections may still share and read that one.
void TnyxWSServer_Fw_Base::PublishExtensions() {
  std::shared_ptr<TnyxWSExtensions> made(new TnyxWSExtensions, TFreeDeleter());
  made->CopyFrom(*Extensions());
  FSharedExtensions = std::move(made);
}

// The shared pointer is copied under the lock and keeps its settings alive for as long as the
// connection uses them. The copy is made here if none was published yet.
std::shared_ptr<const TnyxWSExtensions> TnyxWSServer_Fw_Base::SharedExtensions() {
  std::lock_guard guard(FSharedExtensionsLock);
  if (!FSharedExtensions) PublishExtensions();
  return FSharedExtensions;
}

// Runs on each accepted socket before its connection object exists. Without a binding there is no
// socket to set, and the options are skipped.
void TnyxWSServer_Fw_Base::ApplySocketOptions(TIdContext* AContext) {
  TIdSocketHandle* binding = AContext->Binding();
  if (!binding) return;
  const int32_t sendTimeOut = SendTimeOutOf(*Options());
  // Blocking writes (TLS sessions, intercepts): a send gives up after it.
  // No call when the socket has it from the listener.
  binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, std::max(sendTimeOut, 0));
  // Zero or less sets no limit of its own here: the stall time-out of queued writes and the TLS
  // session's time-out then stay as they are.
  if (sendTimeOut > 0) {
    // Queued writes: a peer whose queue stands still that long is dropped.
    binding->OutboundStallTimeOut = uint32_t(sendTimeOut);
    // A TLS session's socket does not block: the session bounds its writes.
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler()))
      if (TIdSSLSocket* session = tls->SSLSocket()) session->Timeout = sendTimeOut;
  }
  if (TCPKeepAlive()->Enabled)
    binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
}

// Builds the connection completely before SetContextConnection makes it visible to other threads.
// Any Exception on the way ends in the catch block, which closes the socket and settles who frees
// the object.
void TnyxWSServer_Fw_Base::OnServerConnectEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TnyxWSConnectionServer* connection = nullptr;
  try {
    ApplySocketOptions(AContext);
    connection = new TnyxWSConnectionServer;
    // The start of the first request's time limit. On the event engine the socket may have waited
    // before this event, so that time is subtracted; the min keeps the unsigned value from
    // wrapping, so 300 ticks less a wait of 500 gives 0.
    connection->AcceptTicks = CurrentTicks();
    // On the event engine a connection is announced with its first input.
    if (auto* engine = TnyxFw_IO_Link::Of(AContext->Connection()->IOHandler()))
      connection->AcceptTicks -= std::min(connection->AcceptTicks, engine->MillisecondsSinceAccept());
    // The options from here on are taken over when the socket is accepted, so a plain value
    // changed later reaches only connections accepted after the change.
    connection->ServerSSL = FSSL;
    connection->ServerOriginsAllowed = SecurityOptions()->OriginsAllowed;
    connection->ValidateUTF8 = Options()->ValidateUTF8;
    connection->CleanDisconnect = Options()->CleanDisconnect;
    connection->RaiseDisconnectExceptions = Options()->RaiseDisconnectExceptions;
    connection->SetQueueOptions(*QueueOptions());
    connection->FragmentedMessages = Options()->FragmentedMessages;
    std::shared_ptr<const TnyxWSExtensions> extensions = SharedExtensions();
    // MaxMessageSize is read before the pointer is moved into the connection on the next line;
    // after that move, extensions is empty.
    connection->MaxMessageSize = extensions->MaxMessageSize;
    connection->ShareExtensions(std::move(extensions));
    // A server sends its frames unmasked; in RFC 6455 only the client masks.
    connection->Masked = false;
    connection->Protocol = GetProtocolList();
    connection->ReadTimeOut = Options()->ReadTimeOut();
    // The derived server's chance to add its own limits. It runs before the connection is attached
    // to the context, so no other thread finds it without them there.
    DoConfigureConnection(connection);
    if (HTTP2Options()->Enabled) {
      ConfigureHTTP2(connection);
      if (FSSL && HTTP2Options()->AltSvc()->Enabled) {
        // Port 0 means TLS on every port: this one then.
        int64_t port = SSLOptions()->Port;
        // With SSLOptions.Port 0 and a socket accepted on 8443, the line becomes Alt-Svc:
        // h2=":8443".
        if (port == 0 && AContext->Binding()) port = AContext->Binding()->Port();
        connection->AltSvc = "Alt-Svc: h2=\":" + IntToStr(port) + "\"";
      }
    }
    connection->Context = AContext;
    connection->SetTCPConnection(AContext->Connection());
    connection->OnReceived = FConnectionEvents.Received;
    connection->OnUpdate = FConnectionEvents.Update;
    connection->OnHandshake = FConnectionEvents.Handshake;
    // Channel bookkeeping is wired only when the optimization is on as the socket is accepted;
    // otherwise the server's channel list hears nothing of this connection's subscriptions.
    if (Optimizations()->Channels()->Enabled) {
      connection->OnSubscription = FConnectionEvents.Subscription;
      connection->OnUnSubscription = FConnectionEvents.UnSubscription;
    }
    if (Authentication()->Enabled) FServerAuthentication->AttachConnection(connection);
    if (FThrottle && FThrottle->Enabled) {
      if (TIdIOHandler* io = AContext->Connection()->IOHandler()) {
        // Owned by the handler: it goes with the socket.
        auto* throttler = new TIdInterceptThrottler(io);
        throttler->SetBitsPerSec(FThrottle->BitsPerSec);
        // Behind the traffic log, which the inner server frees at the end.
        if (TIdConnectionIntercept* log = io->Intercept())
          log->SetIntercept(throttler);
        else
          io->SetIntercept(throttler);
      }
    }
    // From here on other threads can find the connection, and freeing it falls to
    // OnServerDisconnectEvent. The catch block relies on this to decide whether it still owns the
    // object.
    SetContextConnection(AContext, connection);
    // Asked after the connection is attached, so the application gets a complete object. A refusal
    // throws into the catch block below, which closes the socket but leaves the connection for the
    // disconnect event to free.
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(connection, accept);
      if (!accept) throw TnyxWSException(RSWSConnectionRejected);
    }
  } catch (const Exception& e) {
    // Connection is still nullptr here if the socket options or the allocation failed.
    DoError(connection, e.Message());
    if (AContext->Connection()) AContext->Connection()->Disconnect(false);
    // Not handed to the context yet: nobody else frees it.
    if (connection && ContextConnection(AContext) != connection) {
      connection->DetachTCPConnection();
      connection->Free();
    }
  }
}

// Takes an Enabled connection out of the context and announces its end. One that never became
// Enabled is left in place for the derived class to free without any event.
void TnyxWSServer_Fw_Base::OnServerDisconnectEvent(TIdContext* AContext) {
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  if (!connection) return;
  try {
    if (!connection->Enabled()) return;
    // Marked first: an Add racing this disconnect is then refused, or
    // undone by the Remove.
    connection->SetDisconnected(true);
    if (FGroups) FGroups->Remove(connection);
    // The framework frees its connection after this event.
    connection->DetachTCPConnection();
    // Done before the connection is passed on or freed, so that no thread walking the contexts can
    // pick it up any more.
    SetContextConnection(AContext, nullptr);
    // During destruction no disconnect event is raised, so the connection is freed here instead of
    // going through DoNotifyDisconnect.
    if (IsDestroying()) {
      connection->Free();
      return;
    }
    DoNotifyDisconnect(connection);
  } catch (const Exception& e) {
    DoError(connection, e.Message());
  }
}

void TnyxWSServer_Fw_Base::OnServerExecuteEvent(TIdContext*) {}

void TnyxWSServer_Fw_Base::OnServerExceptionEvent(TIdContext* AContext, const Exception& AException) {
  DoException(ContextConnection(AContext), AException.Message(), &AException);
}

// Each start makes a new monitor secret, so one learned from an earlier run no longer matches. It
// is set before OnStartup, whose handler can already read it; the load balancer starts after that
// handler.
void TnyxWSServer_Fw_Base::OnServerStartupEvent(TObject*) {
  {
    std::lock_guard guard(FSecretLock);
    FWatchDogMonitorSecret = NewGuidHex();
  }
  if (OnStartup) OnStartup(this);
  if (LoadBalancer()->Enabled) StartLoadBalancer();
}

// The reverse of start-up: the secret is withdrawn first, and the load balancer is stopped before
// the application hears of the shutdown.
void TnyxWSServer_Fw_Base::OnServerShutdownEvent(TObject*) {
  {
    std::lock_guard guard(FSecretLock);
    FWatchDogMonitorSecret.clear();
  }
  StopLoadBalancer();
  if (OnShutdown) OnShutdown(this);
}

// Type 1 means the connection is established; the router's Established passes it directly. Other
// types are ignored.
void TnyxWSServer_Fw_Base::OnServerUpdateEvent(TnyxWSConnection* Connection, int32_t aType) {
  if (aType != 1) return;
  // A handshake in a protocol version the application switched off is dropped here without a
  // connect event. HTTP/2 connections are exempt, as these switches concern only the WebSocket
  // versions.
  const bool off = Connection->Transport() != trpHTTP2 &&
                    ((Connection->Specification == spRFC6455 && !Specifications()->RFC6455) ||
                    (Connection->Specification == spHixie76 && !Specifications()->Drafts()->Hixie76));
  if (off) {
    Connection->Disconnect();
    return;
  }
  if (Connection->Enabled()) DoNotifyConnect(Connection);
}

void TnyxWSServer_Fw_Base::OnServerAuthenticationEvent(TnyxWSConnection* Connection, const String& aUser,
                                                       const String& aPassword, bool& Authenticated) {
  FServerAuthentication->OnServerAuthenticationEvent(Connection, aUser, aPassword, Authenticated);
}

void TnyxWSServer_Fw_Base::DoAuthenticationEvent(TnyxWSConnection* Connection, const String& aUser,
                                                 const String& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

void TnyxWSServer_Fw_Base::DoSendHTTPText(TnyxWSConnectionServer* Connection, const String& aText,
                                          const String& aContentType) {
  Connection->WriteHTTPResponse(aText, aContentType, 0, nullptr);
}

void TnyxWSServer_Fw_Base::DoHTTP401(TnyxWSConnectionServer* Connection) {
  Connection->WriteHTTPStatus(401, "Unauthorized", nullptr);
}

void TnyxWSServer_Fw_Base::DoHTTP401JWT(TnyxWSConnectionServer* Connection) { DoHTTP401(Connection); }

// Unlike the plain 401 of DoHTTP401, this adds the Basic realm line, which is what makes a browser
// ask for a user name and password.
void TnyxWSServer_Fw_Base::DoHTTP401Basic(TnyxWSConnectionServer* Connection) {
  TStringList lines;
  lines.Add(RSWSBasicRealm);
  Connection->WriteHTTPStatus(401, "Unauthorized", &lines);
}

// ---- the load balancer: the relay's hooks ----

TnyxWSLoadBalancerClient* TnyxWSServer_Fw_Base::ClientLoadBalancer() {
  // The argument tells the relay whether this component is still in normal life; it turns false
  // once destruction has begun. StartLoadBalancer passes the same.
  return FLoadBalancerRelay.Client(!IsDestroying());
}
TnyxWSLoadBalancerClient* TnyxWSServer_Fw_Base::ReadyLoadBalancer() { return FLoadBalancerRelay.Ready(); }
void TnyxWSServer_Fw_Base::StartLoadBalancer() { FLoadBalancerRelay.Start(!IsDestroying()); }
void TnyxWSServer_Fw_Base::StopLoadBalancer() { FLoadBalancerRelay.Stop(); }

// The relay calls this through its Wire hook for a client. All handlers capture this component,
// which is why BeforeDestruction closes the relay before the base class goes on.
void TnyxWSServer_Fw_Base::WireLoadBalancer(TnyxWSLoadBalancerClient& aClient) {
  aClient.OnConnect = [this](TnyxWSConnection* c) { DoLoadBalancerConnect(c); };
  aClient.OnDisconnect = [this](TnyxWSConnection* c, int32_t code) { DoLoadBalancerDisconnect(c, code); };
  aClient.OnError = [this](TnyxWSConnection* c, const String& e) { DoLoadBalancerError(c, e); };
  aClient.OnException = [this](TnyxWSConnection* c, const Exception& e) { DoLoadBalancerException(c, e); };
  aClient.OnWriteDataText = [this](const String& guid, const String& text) { DoWriteDataGuid(guid, text); };
  aClient.OnWriteDataBinary = [this](const String& guid, TMemoryStream* s) { DoWriteDataGuid(guid, s, 0, stmNone); };
  aClient.OnBroadCastText = [this](const String& text, const String& ch, const String& pr, const String& ex,
                                   const String& in) { DoBroadcastText(text, ch, pr, ex, in); };
  aClient.OnBroadCastBinary = [this](TMemoryStream* s, const String& ch, const String& pr, const String& ex,
                                     const String& in, int32_t size, TwsStreaming streaming) {
    DoBroadcastStream(s, ch, pr, ex, in, size, streaming);
  };
}

// The order is part of the exchange: the balancer gets the server's data, its bindings and its
// current connections before it is told that the server is ready.
void TnyxWSServer_Fw_Base::DoLoadBalancerConnect(TnyxWSConnection* Connection) {
  if (IsDestroying()) return;
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(Connection);
  DoLoadBalancerServerData();
  DoLoadBalancerBindings();
  DoLoadBalancerConnections();
  DoLoadBalancerReady();
}

void TnyxWSServer_Fw_Base::DoLoadBalancerDisconnect(TnyxWSConnection* Connection, int32_t Code) {
  if (!IsDestroying() && OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(Connection, Code);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerError(TnyxWSConnection*, const String& Error) {
  if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, Error);
}

// Exceptions are passed on by message alone, so the application has one load balancer error event
// to handle for both.
void TnyxWSServer_Fw_Base::DoLoadBalancerException(TnyxWSConnection* Connection, const Exception& E) {
  DoLoadBalancerError(Connection, E.Message());
}

void TnyxWSServer_Fw_Base::DoLoadBalancerClientConnection(TnyxWSConnection* Connection, bool aActive,
                                                          String& aText) {
  TnyxWSServerLoadBalancer::WriteClientConnection(Connection, aActive, aText);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerServerData() { FLoadBalancerRelay.SendServerData(); }

void TnyxWSServer_Fw_Base::DoLoadBalancerBindings() {
  // TLS is on every port when SSLOptions.Port is 0, else on that one.
  FLoadBalancerRelay.SendBindings(Bindings(), SSL(), SSLOptions()->Port);
}

void TnyxWSServer_Fw_Base::DoLoadBalancerConnections() {
  // The snapshot runs last to first; the balancer hears them first to last.
  const std::vector<TnyxRef<TnyxWSConnectionServer>> all = Snapshot();
  FLoadBalancerRelay.SendConnections({all.rbegin(), all.rend()});
}

void TnyxWSServer_Fw_Base::DoLoadBalancerReady() { FLoadBalancerRelay.SendReady(); }

void TnyxWSServer_Fw_Base::DoBroadcastText(const String& aText, const String& aChannel, const String& aProtocol,
                                           const String& aExclude, const String& aInclude) {
  if (IsDestroying()) return;
  DoBroadcast(aText, nullptr, bkText, aChannel, aProtocol, aExclude, aInclude, 0, stmNone);
}

void TnyxWSServer_Fw_Base::DoBroadcastStream(TStream* aStream, const String& aChannel, const String& aProtocol,
                                             const String& aExclude, const String& aInclude, int32_t aSize,
                                             TwsStreaming aStreaming) {
  if (IsDestroying()) return;
  DoBroadcast(String(), aStream, bkBinary, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
}

// The application's side is notified first, then the balancer. DoNotifyDisconnect runs the other
// way round, so the balancer hears of the end before the base class deals with the connection.
void TnyxWSServer_Fw_Base::DoNotifyConnect(TnyxWSConnection* Connection) {
  TnyxWSComponent_Server::DoNotifyConnect(Connection);
  FLoadBalancerRelay.Announce(Connection, true);
}

void TnyxWSServer_Fw_Base::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  if (!IsDestroying()) FLoadBalancerRelay.Announce(Connection, false);
  TnyxWSComponent_Server::DoNotifyDisconnect(Connection);
}

// ---- TnyxWSHTTPServer ----

class TnyxWSHTTPServer::TRouterHost final : public TnyxWSServerRouter::THost {
 public:
  explicit TRouterHost(TnyxWSHTTPServer& aServer) : FServer(aServer) {}
  int64_t MaxReadBufferSize() override { return FServer.MaxReadBufferSize; }
  TnyxWSServerTokenValidator* OAuth2Server() override { return FServer.OAuth2Server(); }
  // The provider is offered to the router only over TLS and with authentication enabled; in any
  // other setting the router sees no provider at all.
  TnyxWSServerTokenValidator* OAuth2Provider() override {
    return FServer.SSL() && FServer.Authentication()->Enabled ? FServer.Authentication()->OAuth()->OAuth2Provider
                                                              : nullptr;
  }
  // The secret is handed out only while both the watch dog and its monitor are enabled.
  String MonitorSecret() override {
    return FServer.WatchDog()->Enabled && FServer.WatchDog()->Monitor()->Enabled ? FServer.WatchDogMonitorSecret()
                                                                                 : String();
  }
  void AnswerPreface(TnyxWSConnectionServer* c) override { FServer.DoHTTP2Preface(c); }
  void AnswerXHR(TnyxWSConnectionServer* c) override { FServer.DoXHRRequest(c, nullptr, 0); }
  void AnswerProtocol(TnyxWSConnectionServer* c) override { FServer.DoProtocolRequest(c, nullptr, 0); }
  bool AnswerBuiltInFile(TnyxWSConnectionServer* c, const String& aRequestLine) override {
    return FServer.DoBuiltInFiles(c, aRequestLine, 0, false);
  }
  void ServeHTTP(TIdContext* AContext, TnyxWSConnectionServer* c) override { FServer.DoExecuteHTTP(AContext, c); }
  void ServeHTTPStep(TIdContext* AContext, TnyxWSConnectionServer* c) override {
    FServer.ServeHTTPStep(AContext, c);
  }
  bool AcceptUnknownProtocol(TnyxWSConnectionServer* c) override { return FServer.DoUnknownProtocol(c); }
  // Goes through OnServerUpdateEvent rather than straight to DoNotifyConnect, so the check for
  // switched-off protocol versions applies first.
  void Established(TnyxWSConnectionServer* c) override { FServer.OnServerUpdateEvent(c, 1); }
  void NotifyConnect(TnyxWSConnectionServer* c) override { FServer.DoNotifyConnect(c); }
  void Release(TIdContext* AContext) override { FServer.DoReleaseConnection(AContext); }

 private:
  TnyxWSHTTPServer& FServer;
};

class TnyxWSHTTPServer::TPipelineHost final : public TnyxWSRequestPipeline::THost {
 public:
  explicit TPipelineHost(TnyxWSHTTPServer& aServer) : FServer(aServer) {}
  TnyxWSConnectionServer* Connection(TIdContext* AContext) override { return ContextConnection(AContext); }
  // Having an OnBeforeForwardHTTP handler is what turns forwarding on. Without one the pipeline
  // gets nullptr and treats each HTTP/1.1 request as one for this server.
  TnyxWSServerForwardHTTP* ConnectionForward(TIdContext* AContext) override {
    if (!FServer.OnBeforeForwardHTTP) return nullptr;
    TnyxWSConnectionServer* connection = ContextConnection(AContext);
    return connection ? connection->Forward_HTTP() : nullptr;
  }
  void Authorize(TIdContext* AContext, TIdHTTPRequestInfo& ARequest) override {
    FServer.HTTPServer()->Authorize(AContext, &ARequest);
  }
  bool AnswerError(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    return FServer.HTTPServer()->AnswerRequestError(AContext, &ARequest, &AResponse);
  }
  bool FindSession(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    bool go = true;
    FServer.HTTPServer()->FindSessionByCookie(AContext, &ARequest, &AResponse, go);
    return go;
  }
  // An OAuth2 server demands credentials by itself, even with Authentication disabled; Basic and
  // JWT count only while Authentication is enabled.
  bool RequiresCredentials() override {
    const TnyxWSAuthenticationServer_Options& a = *FServer.Authentication();
    return FServer.OAuth2Server() || (a.Enabled && (a.Basic()->Enabled || a.JWT()->JWT));
  }
  bool ForwardsUnauthenticated() override { return FServer.ForwardUnauthenticated; }
  bool Credentials(TnyxWSConnectionServer* c, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    return FServer.DoHTTPCredentials(c, &ARequest, &AResponse);
  }
  bool DecideForward(TnyxWSConnectionServer* c, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                     TnyxWSServerForwardHTTP& aForward) override {
    return FServer.DecideForwardHTTP(c, &ARequest, &AResponse, aForward);
  }
  void RunForward(TnyxWSConnectionServer* c, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse,
                  TnyxWSServerForwardHTTP& aForward) override {
    FServer.RunForwardHTTP(c, &ARequest, &AResponse, aForward);
  }
  bool FinishUpload(TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    return FServer.DoFinishUpload(&ARequest, &AResponse);
  }
  bool AnswerAPI(TnyxWSConnectionServer* c, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    return FServer.DoHTTPAPIRequest(c, &ARequest, &AResponse);
  }
  bool AnswerDocument(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    return FServer.DoDocumentRoot(AContext, &ARequest, &AResponse);
  }
  bool AnswerFallBackPost(TnyxWSConnectionServer* c, TIdHTTPRequestInfo& ARequest, uint32_t aStream,
                          TIdHTTPResponseInfo& AResponse) override {
    // The result is turned round: DoXHRHTTP2 returns false when it has taken the request, while
    // the pipeline expects true for an answered one.
    return !FServer.DoXHRHTTP2(c, &ARequest, aStream, &AResponse);
  }
  void Handle(TIdContext* AContext, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) override {
    // HEAD and POST share the GET handler. With no handler set the response record stays as the
    // earlier steps left it.
    const bool get =
        ARequest.CommandType == hcHEAD || ARequest.CommandType == hcGET || ARequest.CommandType == hcPOST;
    const TIdHTTPCommandEvent& handler = get ? FServer.OnCommandGet : FServer.OnCommandOther;
    if (!handler) return;
    handler(AContext, &ARequest, &AResponse);
    // The connection is looked up again after the handler, which runs application code and may
    // have changed what the context holds.
    if (TnyxWSConnectionServer* c = ContextConnection(AContext)) FServer.DoAltSvcHeader(c, &AResponse);
  }

 private:
  TnyxWSHTTPServer& FServer;
};

TnyxWSHTTPServer::TnyxWSHTTPServer(TComponent* AOwner)
    : TnyxWSServer_Fw_Base(AOwner),
      FPipeline(std::make_unique<TPipelineHost>(*this)),
      FRouter(std::make_unique<TRouterHost>(*this), ServerAuthentication(), HTTP2Options(), FallBack()) {
  // This is the first call of GetTCPServer, so it creates the inner server while only the
  // constructing thread knows the component; the creation there needs no lock for that reason.
  SetPort(80);
  HTTPServer()->ServerSoftware = "nyxWebSockets 4.6.1";
}

TnyxWSHTTPServer::~TnyxWSHTTPServer() = default;

// The base class stops the listener and ends the helper threads first, and both need the inner
// server. Only then is it freed, before the members it points to, such as FPipeline, are
// destroyed.
void TnyxWSHTTPServer::BeforeDestruction() {
  TnyxWSServer_Fw_Base::BeforeDestruction();
  if (FHTTPServer) {
    TnyxWSHTTPCustomServer* server = FHTTPServer;
    // Cleared before the free, so code called back meanwhile does not get a pointer to a server
    // being torn down. GetTCPServer makes no new one once destruction has begun.
    FHTTPServer = nullptr;
    server->Free();
  }
}

// The time-out is copied to the inner server before the base class activates it, because
// ApplyActive reads it from there when it prepares the engine. A later change of the property
// reaches that copy only with the next start.
void TnyxWSHTTPServer::SetActive(bool aValue) {
  if (aValue && GetTCPServer()) HTTPServer()->HandshakeTimeOut = HandshakeTimeOut;
  TnyxWSServer_Fw_Base::SetActive(aValue);
}

// Creates the inner server on first use and wires its events to this component, the application's
// session events being looked up at each call. Returns nullptr during destruction once the server
// is gone, so code on that path has to test the result.
TIdCustomTCPServer* TnyxWSHTTPServer::GetTCPServer() {
  if (!FHTTPServer && !IsDestroying()) {
    FHTTPServer = new TnyxWSHTTPCustomServer(nullptr);
    FHTTPServer->Pipeline = &FPipeline;
    // A burst of browsers or reconnecting clients must not find the accept
    // queue full (the framework's default is 15).
    FHTTPServer->ListenQueue = 1024;
    // A new client is served by a thread made ahead, even while thousands
    // of closed connections' threads end and the OS is slow to make one.
    FHTTPServer->SpareThreads = 2;
    FHTTPServer->OnConnect = [this](TIdContext* c) { OnServerConnectEvent(c); };
    FHTTPServer->OnDisconnect = [this](TIdContext* c) { OnServerDisconnectEvent(c); };
    FHTTPServer->OnExecute = [this](TIdContext* c) { OnServerExecuteEvent(c); };
    FHTTPServer->OnException = [this](TIdContext* c, const Exception& e) { OnServerExceptionEvent(c, e); };
    FHTTPServer->OnStartup = [this](TObject* s) { OnServerStartupEvent(s); };
    FHTTPServer->OnShutdown = [this](TObject* s) { OnServerShutdownEvent(s); };
    FHTTPServer->OnQueryHTTPSSLPort = [this](uint16_t port, bool& useSSL) { OnQuerySSLPortEvent(port, useSSL); };
    FHTTPServer->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      OnCommandGetEvent(c, q, r);
    };
    FHTTPServer->OnCommandOther = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      OnCommandOtherEvent(c, q, r);
    };
    FHTTPServer->OnCreatePostStream = [this](TIdContext* c, TIdHeaderList* h, TStream*& s) {
      OnCreatePostStreamEvent(c, h, s);
    };
    FHTTPServer->OnDoneWithPostStream = [this](TIdContext* c, TIdHTTPRequestInfo* q, bool& canFree) {
      OnDonePostStreamEvent(c, q, canFree);
    };
    FHTTPServer->OnParseAuthentication = [this](TIdContext* c, const String& t, const String& d, String& u,
                                                String& p, bool& h) { OnParseAuthenticationEvent(c, t, d, u, p, h); };
    FHTTPServer->OnCreateSession = [this](TIdContext* c, TIdHTTPSession*& s) {
      if (OnCreateSession) OnCreateSession(c, s);
    };
    FHTTPServer->OnInvalidSession = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r,
                                           bool& go, const String& id) {
      if (OnInvalidSession) OnInvalidSession(c, q, r, go, id);
    };
    FHTTPServer->OnSessionStart = [this](TIdHTTPSession* s) {
      if (OnSessionStart) OnSessionStart(s);
    };
    FHTTPServer->OnSessionEnd = [this](TIdHTTPSession* s) {
      if (OnSessionEnd) OnSessionEnd(s);
    };
  }
  return FHTTPServer;
}

// Called by OnServerConnectEvent before the connection is attached. Both values are copied, so
// they stay fixed for the life of the socket.
void TnyxWSHTTPServer::DoConfigureConnection(TnyxWSConnectionServer* Connection) {
  Connection->MaxHeadSize = MaxHeadSize;
  Connection->HandshakeTimeOut = HandshakeTimeOut;
}

String TnyxWSHTTPServer::DocumentRoot() {
  // Drops a trailing separator and stores the shortened path: "/srv/www/" becomes "/srv/www",
  // while a lone "/" stays because its size is 1.
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\') &&
      FDocumentRoot.size() > 1)
    FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TnyxWSHTTPServer::OnServerDisconnectEvent(TIdContext* AContext) {
  // Has to run first: it clears the context's data for an Enabled connection, so what the lookup
  // below still finds has not been handed on by the base class.
  TnyxWSServer_Fw_Base::OnServerDisconnectEvent(AContext);
  // A connection that never became Enabled raised no events: it goes here.
  if (TnyxWSConnectionServer* connection = ContextConnection(AContext)) {
    SetContextConnection(AContext, nullptr);
    connection->DetachTCPConnection();
    connection->Free();
  }
}

// One pass for one connection: at most one wait for input, then one step of the work its state
// calls for. The framework calls it again and again, on the connection's own thread or from the
// event engine, so each return means "until the next pass".
void TnyxWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TIdTCPConnection* tcp = AContext->Connection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  // On the event engine (plain or TLS) the pass's one wait answers at once
  // with what one receive brought; time-outs come as wake-ups asked for
  // after the pass.
  auto* engine = TnyxFw_IO_Link::Of(io);
  // A connection's own thread reads no further message or request while
  // its answers wait above the queue's high-water mark: a peer that sends
  // ahead is slowed by TCP, not dropped by the bound. (An engine pauses the
  // connection instead, holding no thread.)
  if (!engine && io->OutputBusy()) io->AwaitOutputRoom();
  // Taken before the step, which may upgrade the connection: ScheduleWake can then tell a
  // connection that has just left its handshake, and cancel the timer that handshake needed.
  const bool handshaking = connection && !connection->Enabled();
  // Runs at every way out of the pass, exceptions included, so no early return leaves an engine
  // connection without its timer. Without an engine there is nothing to schedule, as the next pass
  // does its own waiting.
  const auto wake = OnScopeExit([&] {
    if (engine) ScheduleWake(AContext, io, engine, connection, handshaking);
  });
  const bool queues = connection && connection->QueueOptionsView().QueuesSomething();
  // The one wait of a pass: for input, also while a first request read in
  // steps has some but needs more (then within its time).
  const bool firstWaits = connection && !connection->Enabled() && connection->FirstRequestWaits;
  bool paused = false;
  // A request read in steps may leave bytes it cannot use yet (half a chunk
  // size line): it needs more beside them, not a pass over the same bytes.
  const bool httpWaits = connection && connection->ServesHTTP;
  if (io->InputBufferIsEmpty() || firstWaits || httpWaits) {
    // A connection with queued messages is not idle: it waits only ReadTimeOut instead of
    // cWSIdleWait, so its queues are flushed sooner.
    const bool idle = connection && connection->Enabled() && !queues;
    // An idle connection holds no receive storage while it waits.
    if (idle && engine) io->InputBuffer()->ReleaseStorage();
    int64_t wait = idle ? cWSIdleWait : Options()->ReadTimeOut();
    // The wait never outlasts the first request's limit: with HandshakeTimeOut 10000, 9700 already
    // gone and ReadTimeOut 1000 it is 300. Past the limit it turns negative and no wait takes
    // place.
    if (firstWaits)
      wait = std::min<int64_t>(wait, int64_t(std::max(HandshakeTimeOut, 0)) -
                                         int64_t((CurrentTicks() - connection->AcceptTicks)));
    // If the buffer has not grown by the end of the wait, the peer has paused. The router is told
    // so below, because input that is not HTTP counts as complete only at a pause.
    const int32_t before = io->InputBuffer()->Size();
    if (wait > 0 && idle && !engine)
      WaitIdleOnOwnThread(io, int32_t(wait));
    else if (wait > 0)
      io->CheckForDataOnSource(int32_t(wait));
    paused = io->InputBuffer()->Size() == before;
  }
  // Input left over for a closed or missing connection is thrown away, so that nothing handles it
  // as a request.
  if (!connection || connection->Disconnected()) {
    io->InputBuffer()->Clear();
    tcp->Disconnect(false);
    return;
  }
  if (queues) DoFlushQueues(connection);
  // A connection serving HTTP goes to its step even with an empty buffer, so it never reaches the
  // first-request limits below.
  if (connection->ServesHTTP) {
    ServeHTTPStep(AContext, connection);
    return;
  }
  if (io->InputBufferIsEmpty()) {
    if (connection->Enabled()) {
      // A session's DATA waiting for credit is watched between reads.
      if (connection->Transport() == trpHTTP2) connection->DoHTTP2Housekeeping();
      return;
    }
    // Nothing yet from a new socket: it has HandshakeTimeOut for its first
    // request, however it keeps silent.
    if (CurrentTicks() - connection->AcceptTicks >= uint64_t(std::max(HandshakeTimeOut, 0))) {
      DoReleaseConnection(AContext);
      return;
    }
    // Counts passes in a row without input before the first request; any input resets the count
    // below. With ReadEmptySource 3 the third silent pass releases the connection, and 0 turns the
    // limit off.
    if (ReadEmptySource > 0 && ++connection->ReadCount >= ReadEmptySource) {
      DoReleaseConnection(AContext);
      return;
    }
    return;
  }
  connection->ReadCount = 0;
  try {
    if (connection->Enabled()) {
      connection->ReadData(true);
      return;
    }
    // Measured before the step, since the step may free the connection and its AcceptTicks with
    // it.
    const bool late = (CurrentTicks() - connection->AcceptTicks) >= uint64_t(std::max(HandshakeTimeOut, 0));
    // A request that is answered may free its connection: only one that
    // waits is touched after the step.
    connection->FirstRequestWaits = false;
    // A text back from the router means the request is still incomplete, and names the time-out to
    // report. In time, the connection is marked to wait for more; when late, that text becomes the
    // error.
    if (const char* timeOut = FRouter.Step(AContext, connection, paused || late)) {
      if (late) throw TnyxWSException(timeOut);
      connection->FirstRequestWaits = true;
    }
  } catch (const EIdSilentException&) {
    // The framework uses this class to end a connection quietly, so it passes through unreported.
    throw;
  } catch (const Exception& e) {
    DoError(connection, e.Message());
    // Released only if the context still holds this connection and it is not upgraded. An Enabled
    // connection is just reported here, and its regular disconnect event takes it out later.
    if (ContextConnection(AContext) == connection && !connection->Enabled()) DoReleaseConnection(AContext);
  }
}

void TnyxWSHTTPServer::WaitIdleOnOwnThread(TIdIOHandler* AIO, int32_t AWait) {
  // The connection is new or has been quiet for a read time-out (ReadData
  // waits that long for more), so a busy one rarely comes here: it gives
  // its block up (freed, not kept for the thread, which serves no other
  // connection) and waits for readiness without one, so ten thousand idle
  // connections hold no receive blocks.
  AIO->InputBuffer()->FreeStorage();
  // The receive storage has been given up above, so the wait asks only whether the socket is
  // readable; the read that follows does not wait again.
  if (AIO->Opened() && AIO->Readable(AWait)) AIO->CheckForDataOnSource(0);
}

// Decides after a pass when the engine has to run the next one if no input arrives. APass may have
// been released in the pass, so it is compared with the context's data before it is used.
void TnyxWSHTTPServer::ScheduleWake(TIdContext* AContext, TIdIOHandler* AIO, TnyxFw_IO_Link* ALink,
                                    TnyxWSConnectionServer* APass, bool AHandshaking) {
  // The pass's own connection unless the pass let it go: no cast per pass.
  TnyxWSConnectionServer* connection =
      APass && AContext->Data() == static_cast<TObject*>(APass) ? APass : ContextConnection(AContext);
  if (!connection || connection->Disconnected() || ALink->Disconnected()) return;
  // An HTTP connection asks for its own wake-up through HTTPWakeAfter; zero or less requests none
  // here.
  if (connection->ServesHTTP) {
    if (connection->HTTPWakeAfter > 0) ALink->WakeAfter(uint32_t(connection->HTTPWakeAfter));
    return;
  }
  if (connection->Enabled()) {
    // An idle connection holds no receive storage and needs no wake-up; one
    // with queued messages flushes them at each pass.
    if (AIO->InputBufferIsEmpty()) AIO->InputBuffer()->ReleaseStorage();
    // Queued messages need a pass every ReadTimeOut, at least 1, and an HTTP/2 session is woken
    // again while its housekeeping reports work. Other connections sleep until input arrives.
    if (connection->QueueOptionsView().QueuesSomething())
      ALink->WakeAfter(uint32_t(std::max<int64_t>(Options()->ReadTimeOut(), 1)));
    else if (connection->Transport() == trpHTTP2 && connection->DoHTTP2Housekeeping())
      ALink->WakeAfter(uint32_t(cWSIdleWait));
    else if (AHandshaking)
      // The first request's time-out is moot once upgraded: an idle
      // connection keeps no timer.
      ALink->CancelWake();
    return;
  }
  // The first request: its time is up at HandshakeTimeOut, and input that
  // is not HTTP is complete once it pauses.
  const int64_t left =
      int64_t(std::max(HandshakeTimeOut, 0)) - int64_t(CurrentTicks() - connection->AcceptTicks);
  // With HandshakeTimeOut 10000, 9800 gone and ReadTimeOut 1000 the wake comes after 200. When the
  // time is already up, the lower bound of 1 still gives a prompt pass, which then finds the
  // request late.
  ALink->WakeAfter(uint32_t(std::clamp<int64_t>(std::min<int64_t>(left, Options()->ReadTimeOut()), 1, INT32_MAX)));
}

}  // namespace nyx
