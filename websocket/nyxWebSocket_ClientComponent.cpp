/*
 * Runs the client end of a WebSocket or raw TCP connection. A start or stop passes through
 * SetActive and the recursive FActiveLock to Activate or Deactivate. Activate builds a new TCP
 * client from the current options and connects it, and OnClientTCPConnectedEvent then wraps it in
 * a connection object, publishes that in FWSConnection and only then lets the read thread run. The
 * read thread feeds arriving data to that object and flushes the queues, while EndConnection makes
 * sure that just one thread reports its end. FConnectionLock guards only the pointer, so methods
 * work on their own reference from Connection(). Redirects and threaded starts and stops run on
 * helper threads, because the read thread cannot free the TCP client that owns it.
 */
#include "websocket/nyxWebSocket_ClientComponent.h"

#include <algorithm>
#include <utility>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdSocketHandle.h"
#include "framework/nyxIdText.h"
#include "http/nyxHTTP_Classes.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdURI.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"
#include "websocket/nyxHTTP_Client.h"
#include "websocket/nyxWebSocket_LoadBalancer_Lookup.h"
#include "websocket/nyxWebSocket_TLS.h"

namespace nyx {

namespace {

// Milliseconds, used once for the disconnect and again for the connect, so a redirect may spend up
// to about 20 seconds in the two waits together.
constexpr int32_t cRedirectTimeOut = 10000;

// A silent exception marks an ordinary end of the connection. The read handlers pass it on as an
// error only when RaiseDisconnectExceptions is set.
bool IsSilent(const Exception& E) { return dynamic_cast<const EIdSilentException*>(&E) != nullptr; }

// A thread that waits for itself never returns, so this is asked before the read thread is joined
// or left to end its own connection.
bool OnThread(TnyxTCPReadThread* aThread) {
  return TThread::CurrentThread() == aThread || aThread->IsCurrentThread() ||
         aThread->IsExecutingOnCurrentThread();
}

}  // namespace

// ---- helper thread ------------------------------------------------------------------------

TClientThread::TClientThread(TnyxWSClient* aClient, const String& aMethod)
    : TThread(true), FClient(aClient), FMethod(aMethod) {}

// FMethod is "start", "stop" or "redirect:" followed by a location; anything that is not one of
// the first two is handled as a redirect.
void TClientThread::Execute() {
  if (!FClient) return;
  if (FMethod == "start" || FMethod == "stop") {
    // The lock is recursive, so the LockActive call inside SetActive takes it again at once on
    // this thread.
    std::lock_guard guard(FClient->FActiveLock);
    FClient->SetActive(FMethod == "start");
    return;
  }
  // "redirect:<location>": the old connection goes; a location this client
  // cannot connect to ends the attempt (connecting to the old URL again
  // would only be redirected again).
  FClient->Disconnect(cRedirectTimeOut);
  try {
    FClient->SetURL(FMethod.substr(9));
  } catch (const Exception& E) {
    FClient->DoException(nullptr, E.Message(), &E);
    return;
  }
  FClient->Connect(cRedirectTimeOut);
}

// ---- component ------------------------------------------------------------------------

TnyxWSClient::TnyxWSClient(TComponent* AOwner)
    : TnyxWSComponent_Client_Fw(AOwner),
      FProxy(MakeOwned<TnyxWSProxy_Options>()),
      FAuthentication(MakeOwned<TnyxWSAuthenticationClient_Options>()),
      FLoadBalancer(MakeOwned<TnyxWSLoadBalancerClient_Options>()),
      FOptions(MakeOwned<TnyxWSOptionsClient>()),
      FQueueOptions(MakeOwned<TnyxWSQueueClient_Options>()),
      FTokenLink(
          [this](TObject* aSender, const String& aType, const String& aToken, const String&) {
            OnAuthTokenEvent(aSender, aType, aToken);
          },
          [this](TObject* aSender, const String& aError, const String& aText, const String&) {
            OnAuthTokenErrorEvent(aSender, aError, aText);
          }) {
  // Port 80 belongs to the default of no TLS; SetURL picks 443 for a secure scheme without a port.
  Port = 80;
  Extensions()->SetMode(appClient);
  // With this default, enabling authentication alone puts the user and password into the request
  // path, unless the session form is enabled, which is tested first.
  FAuthentication->URL()->Enabled = true;
}

void TnyxWSClient::BeforeDestruction() {
  // No event and no new work from here on; the helper threads end first,
  // since they set Active.
  Destroying();
  // The token component may outlive us and report from its own thread.
  FTokenLink.Detach();
  // The watchdog goes before the helpers are joined, since its event can start another helper.
  StopWatchDog();
  StopHeartBeatTimeout();
  StopHeartBeat();
  // FActiveLock must not be held here: a helper doing a start or stop needs it, and waiting for
  // that helper with the lock held would never end.
  JoinClientThreads(true);
  {
    std::lock_guard guard(FActiveLock);
    Deactivate();
    FreeTCPClient();
  }
  TnyxRef<TnyxWSConnectionClient> last;
  {
    std::lock_guard guard(FConnectionLock);
    // Still set only if Deactivate left early, for instance during a disconnect notification. The
    // pointer is moved out under the lock and freed after it, so no foreign code runs with the
    // lock held.
    last = std::move(FWSConnection);
  }
  if (last && !last->Freed()) last->Free();
  TnyxWSComponent_Client_Fw::BeforeDestruction();
}

// Hixie76 is switched off again on each access, so a value set from outside does not last beyond
// the next call.
TnyxWSSpecifications* TnyxWSClient::Specifications() const {
  TnyxWSSpecifications* s = TnyxWSComponent_Client_Fw::Specifications();
  s->Drafts()->Hixie76 = false;
  return s;
}

String TnyxWSClient::Protocol() const { return GetProtocolList(); }

// Hands out a counted reference taken under the lock. The caller's object stays alive even if
// another thread resets FWSConnection a moment later, which is why methods fetch it once and keep
// it in a local.
TnyxRef<TnyxWSConnectionClient> TnyxWSClient::Connection() const {
  std::lock_guard guard(FConnectionLock);
  return FWSConnection;
}

// Creates the TCP client on first use and returns the same one until FreeTCPClient.
// DoSetTLSHandler may therefore be the first caller, and Activate then goes on configuring that
// same client.
TnyxWSCustomClient* TnyxWSClient::TCPClient() {
  if (FTCPClient) return FTCPClient;
  auto* tcp = new TnyxWSCustomClient(nullptr);
  tcp->OnRead = [this](TObject*) { OnReadEvent(); };
  tcp->OnReadException = [this](const Exception& E) { OnReadExceptionEvent(E); };
  tcp->OnThread = [this](TObject*) { OnReadThreadEvent(); };
  // The connection is attached before the reading starts: a raw TCP peer
  // may send at once, and a reader without a connection drops the bytes.
  tcp->DeferReading = true;
  FTCPClient = tcp;
  return tcp;
}

// Asks about the TCP link, not the WebSocket handshake, and takes a failing check as not
// connected.
bool TnyxWSClient::Connected() {
  try {
    return FTCPClient && FTCPClient->Connected();
  } catch (const Exception&) {
    return false;
  }
}

void TnyxWSClient::FreeTCPClient() {
  // The member is cleared first, so code that runs during the disconnect and comes back into this
  // component finds no TCP client to use.
  TnyxWSCustomClient* tcp = std::exchange(FTCPClient, nullptr);
  // This is a borrowed pointer to a handler the TCP client manages. Left set, it would make
  // DoSetTLSHandler believe the next TCP client already has its handler.
  FHandlerSSL = nullptr;
  if (!tcp) return;
  // The read thread is joined before the socket closes; a connection that
  // outlives the TCP client writes nothing from then on.
  try {
    tcp->Disconnect(false);
  } catch (const Exception&) {
  }
  if (auto c = Connection()) c->DetachTCPConnection();
  tcp->Free();
}

// ---- Active ----------------------------------------------------------------------------

bool TnyxWSClient::GetActive() {
  // While loading or designing, Active is only a stored value. Otherwise it means that a
  // connection object exists, which is already so before the server has answered the handshake.
  if (IsLoading() || IsDesigning()) return FActive;
  return bool(Connection());
}

void TnyxWSClient::SetActive(bool Value) {
  if (Gone()) return;
  if (IsLoading() || IsDesigning()) {
    FActive = Value;
    return;
  }
  TnyxWSComponent_Client_Fw::SetActive(Value);
  std::unique_lock guard = LockActive(!Value);
  // LockActive may come back without the lock when a stop is under way elsewhere; the request is
  // then dropped.
  if (guard.owns_lock()) ApplyActive(Value);
}

// The returned lock may be unowned, so callers must test owns_lock. Example: thread A stops the
// client, holds the lock and waits for the read thread, whose handler sets Active to false. There
// try_lock fails, Terminated() is true, the handler returns without the lock, the read thread ends
// and A goes on. A plain lock() in the handler would leave both waiting for ever.
std::unique_lock<std::recursive_mutex> TnyxWSClient::LockActive(bool aStop) {
  std::unique_lock lock(FActiveLock, std::defer_lock);
  auto* reader = dynamic_cast<TnyxTCPReadThread*>(TThread::CurrentThread());
  if (!reader && !(aStop && IsMainThread())) {
    lock.lock();
    return lock;
  }
  // A handler on the read thread, or a stop on the main thread that the
  // read thread may be waiting for: the holder may be stopping (joining the
  // read thread), so the read thread's own stop request ends its wait, and
  // a stop under way ends the wait of a stop: the stop wins.
  while (!lock.try_lock()) {
    if (reader && reader->Terminated()) return lock;
    if (aStop && FStopping.load() > 0) return lock;
    Sleep(1);
  }
  return lock;
}

void TnyxWSClient::Loaded() {
  TnyxWSComponent_Client_Fw::Loaded();
  // Applies what the setter could only store during loading: a stored true with no connection yet
  // starts the connect now.
  if (FActive != GetActive()) SetActive(FActive);
}

void TnyxWSClient::ApplyActive(bool Value) {
  if (Value) {
    Activate();
    return;
  }
  // LockActive reads this without holding the lock. It is a counter because the lock is recursive:
  // a stop nested in another must not clear the mark of the outer one. The scope guard lowers it
  // even if Deactivate throws.
  FStopping.fetch_add(1);
  auto done = OnScopeExit([this] { FStopping.fetch_sub(1); });
  Deactivate();
}

String TnyxWSClient::GetSessionURL() {
  return String(TLS ? "https://" : "http://") + Host + ":" + IntToStr(int64_t(Port)) + "/nyx/req/auth/session/" +
         FAuthentication->User + "/" + FAuthentication->Password;
}

String TnyxWSClient::DoSessionStreamText() { return String(); }

// Runs in the middle of Activate, on its thread and under FActiveLock, so a slow server holds up
// other starts and stops. An exception from the request ends in Activate's handler and counts as a
// failed connect.
bool TnyxWSClient::DoSessionRequest() {
  TnyxIdHTTP http;
  if (Proxy()->Enabled) http.Proxy()->Assign(Proxy());
  http.TLSOptions()->Assign(TLSOptions());
  http.SetReadTimeout(10000);
  return DoParseSession(DoSessionStreamText() + http.Get(GetSessionURL()));
}

bool TnyxWSClient::DoParseSession(const String& aAnswer) {
  TStringList lines;
  lines.SetText(aAnswer);
  TnyxWSAuthenticationClient_Session& session = *FAuthentication->Session();
  // The first three lines are the ID, the extensions and the protocols. An answer with fewer lines
  // leaves the session's fields as they were.
  if (lines.Count() > 2) {
    session.ID = lines.Strings(0);
    session.Extensions = lines.Strings(1);
    session.Protocols = lines.Strings(2);
  }
  return !session.ID.empty();
}

// True tells Activate to stop here, because a token was asked for or could not be; false lets it
// connect now. A failure is reported and also gives true, so no connect is made without the token.
bool TnyxWSClient::RequestToken() {
  if (!FAuthentication->Enabled) return false;
  TnyxWSAuthenticationClient_Token* token = FAuthentication->Token();
  // OAuth wins when both components are set.
  TComponent* component = token->OAuth ? token->OAuth : token->JWT;
  // The exchange stands last, so the mark is used up only when a token is really wanted. It lets
  // the one Activate call made on the token's arrival pass, instead of asking for another token.
  if (!token->Enabled || !component || std::exchange(FTokenArrived, false)) return false;
  auto* producer = dynamic_cast<TnyxHTTPComponentClientAuthToken_Base*>(component);
  if (!producer) {
    DoException(nullptr, Format(RSWSClientNotAvailable, {String("The token login")}), nullptr);
    return true;
  }
  FTokenLink.Attach(producer);
  try {
    producer->Start();
  } catch (const Exception& E) {
    DoException(nullptr, E.Message(), &E);
  }
  return true;
}

void TnyxWSClient::OnAuthTokenEvent(TObject* Sender, const String& aAuthName, const String& aAuthToken) {
  if (Gone()) return;
  if (aAuthToken.empty()) {
    OnAuthTokenErrorEvent(Sender, RSWSOAuthError, RSWSTokenEmpty);
    return;
  }
  // A JWT reports inside Start, on this thread under the lock already; an
  // OAuth2 component reports later from its own thread.
  std::lock_guard guard(FActiveLock);
  // Asked again because destruction may have begun while this thread waited for the lock.
  if (Gone()) return;
  FAuthentication->Token()->AuthName = aAuthName;
  FAuthentication->Token()->AuthToken = aAuthToken;
  // The mark is up only around this Activate. With a JWT the calls nest: the outer Activate calls
  // RequestToken, Start reports here, the inner Activate connects, and the outer RequestToken then
  // returns true, so the outer Activate does nothing more. Clearing the mark afterwards makes the
  // next connect ask for a new token.
  FTokenArrived = true;
  if (!Connected()) Activate();
  FTokenArrived = false;
}

void TnyxWSClient::OnAuthTokenErrorEvent(TObject*, const String& aError, const String& aErrorDescription) {
  if (Gone()) return;
  DoException(nullptr, Trim(aError + " " + aErrorDescription), nullptr);
}

// The caller must hold FActiveLock. A failure inside the try block does not reach the caller: it
// is reported through DoException and, if allowed, handed to the watchdog. An existing TCP
// connection makes the call a no-op.
void TnyxWSClient::Activate() {
  if (Connected() || RequestToken()) return;
  try {
    StopHeartBeatTimeout();
    StopHeartBeat();
    // The old TCP client goes even if it is merely disconnected, so the settings below, the TLS
    // handler included, are applied to a new one.
    FreeTCPClient();
    if (OnBeforeConnect) OnBeforeConnect(this);
    // The look-up may choose TLS: the handler follows it.
    if (LoadBalancer()->Enabled) DoLoadBalancer();
    // Must come before DoSetProxy, which attaches the proxies to the handler it finds and installs
    // a plain one when there is none.
    DoSetTLSHandler();
    TnyxWSCustomClient* tcp = TCPClient();
    tcp->SetHost(Host);
    tcp->SetPort(uint16_t(Port));
    tcp->SetUseNagle(UseNagle);
    tcp->SetIPVersion(IPVersion == ipV6 ? Id_IPv6 : Id_IPv4);
    tcp->SetConnectTimeout(ConnectTimeout);
    tcp->SetReadTimeout(ReadTimeout);
    tcp->SetBoundPortMin(BoundPortMin);
    tcp->SetBoundPortMax(BoundPortMax);
    tcp->SetLingerState(LingerState);
    if (Proxy()->Enabled) DoSetProxy(tcp);
    // The throttle sees the traffic first, the log behind it.
    TIdConnectionIntercept* log = nullptr;
    if (LogFile()->Enabled && !LogFile()->FileName.empty()) {
      if (!FInterceptLogFile) FInterceptLogFile = MakeOwned<TnyxWSIdLogFileClient>(nullptr);
      FInterceptLogFile->UnMaskFrames = LogFile()->UnMaskFrames;
      ActivateClientLog(*FInterceptLogFile, LogFile()->FileName);
      log = FInterceptLogFile.get();
    }
    if (Throttle()->Enabled) {
      if (!FInterceptThrottle) FInterceptThrottle = MakeOwned<TIdInterceptThrottler>(nullptr);
      FInterceptThrottle->SetBitsPerSec(Throttle()->BitsPerSec);
      // log is null when logging is off, which also unhooks a log left from an earlier connect,
      // since the throttle object is kept and used again.
      FInterceptThrottle->SetIntercept(log);
      tcp->SetIntercept(FInterceptThrottle.get());
    } else if (log) {
      tcp->SetIntercept(log);
    }
    // Set before the connect, so that a first attempt that fails can start the watchdog too.
    // Deactivate clears it, which keeps a wanted stop from being followed by a reconnect.
    FWatchDogEnabled.store(WatchDog()->Enabled);
    if (FAuthentication->Enabled) {
      // The session form goes before the URL form. If the request brings no ID, the parameters
      // stay as they are and the connect goes on.
      if (FAuthentication->Session()->Enabled) {
        if (DoSessionRequest()) FOptions->SetParameters("/nyx/auth/session/" + FAuthentication->Session()->ID);
      } else if (FAuthentication->URL()->Enabled)
        FOptions->SetParameters("/nyx/auth/url/" + FAuthentication->User + "/" + FAuthentication->Password);
    }
    // Stays true until the TCP connect has succeeded or failed. The wait loop in Connect relies on
    // it, and the watchdog skips its turn while it is set.
    FConnecting.store(true);
    tcp->Connect();
    OnClientTCPConnectedEvent();
  } catch (const Exception& E) {
    if (Gone()) return;
    FConnecting.store(false);
    DoException(Connection().Get(), E.Message(), &E);
    // A watchdog that has used up its attempts stays stopped.
    const int32_t attempts = WatchDog()->Attempts;
    // Fewer than one attempt means no limit. With Attempts at 3, a count of 2 starts the watchdog
    // again and a count of 3 does not.
    if (FWatchDogEnabled.load() && (attempts < 1 || WatchDogAttempts() < attempts)) StartWatchDog();
  }
}

void TnyxWSClient::Deactivate() {
  // Cleared first, because DoEventDisconnect starts the watchdog when it finds this set.
  FWatchDogEnabled.store(false);
  StopWatchDog();
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  // FDisconnecting is set when a disconnect handler asks for the stop: that connection is already
  // ending, and turning off the watchdog above is all that is left to do.
  if (!c || FDisconnecting.load()) {
    // A TCP connection whose connection object never came is dropped too.
    if (!c && FTCPClient) {
      try {
        FTCPClient->Disconnect(false);
      } catch (const Exception&) {
      }
    }
    return;
  }
  try {
    // The close goes out while the connection is still usable; DoStopReadThread below marks it for
    // disconnecting. Before the handshake is done there is no WebSocket session to close.
    if (FOptions->CleanDisconnect && c->Enabled()) c->Close(TnyxWSConnection::cWSCloseNormalCode);
  } catch (const Exception&) {
    // The peer may be gone already.
  }
  StopHeartBeatTimeout();
  StopHeartBeat();
  // The reader is stopped before the buffers and the socket are touched, so it does not read from
  // a link that is being torn down. If this is the read thread itself, it is only marked.
  DoStopReadThread();
  if (FTCPClient) {
    try {
      if (TIdIOHandler* io = FTCPClient->IOHandler()) io->WriteBufferClear();
      // Empties the input buffer too, in turn with a time-out's disconnect.
      FTCPClient->Disconnect(false);
    } catch (const Exception&) {
    }
  }
  EndConnection(c);
}

// ---- TLS ---------------------------------------------------------------------------------

void TnyxWSClient::DoSetTLSHandler() {
  if (!TLS || FHandlerSSL) return;
  if (Specifications()->RFC8441) {
    // h2 preferred; a server without it answers the HTTP/1.1 upgrade.
    TStrings* alpn = TLSOptions()->ALPNProtocols();
    // The list belongs to the options and outlives this connect, so the tests keep a reconnect
    // from adding the names twice. A list holding only "foo" becomes "h2", "foo", "http/1.1".
    if (alpn->IndexOf("h2") < 0) alpn->Insert(0, "h2");
    if (alpn->IndexOf("http/1.1") < 0) alpn->Add("http/1.1");
  }
  TIdSSLIOHandlerSocketBase* handler = nullptr;
  DoCreateTLSHandler(sslClient, handler);
  TnyxWSCustomClient* tcp = TCPClient();
  tcp->SetIOHandler(handler);
  // The TCP client frees the handler from here on; FHandlerSSL only records that it is in place.
  tcp->SetManagedIOHandler(true);
  FHandlerSSL = handler;
}

// aHandler is both input and output. A handler supplied by the event is used as it is, and none of
// the TLS options below are applied to it. The caller takes over whatever comes back.
void TnyxWSClient::DoCreateTLSHandler(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) return;
  TnyxWSTLS_Options* o = TLSOptions();
  if (o->IOHandler == iohSChannel) throw TnyxWSException(RSWSClientSChannelNotAvailable);
  auto* handler = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
  try {
    ApplyClientTLSOptions(*o, *handler);
    if (o->VerifyCertificate) {
      handler->OnVerifyPeer = [this](TIdX509* cert, bool ok, int32_t depth, int32_t error) {
        return OnVerifyPeerEvent(cert, ok, depth, error);
      };
      // The name the server's certificate must carry: the host connected to.
      const bool ipv6 = Host.find(':') != String::npos;
      handler->SetURIToCheck("https://" + (ipv6 ? "[" + Host + "]" : Host) + "/");
    }
    handler->OnGetPassword = [this](String& p) { OnGetPasswordEvent(p); };
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, handler);
  } catch (...) {
    handler->Free();
    throw;
  }
  aHandler = handler;
}

void TnyxWSClient::OnGetPasswordEvent(String& aPassword) { aPassword = TLSOptions()->Password; }

// The library's verdict stands unless the event changes it, in either direction.
bool TnyxWSClient::OnVerifyPeerEvent(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError) {
  bool accept = AOk;
  if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
  return accept;
}

// ---- proxy -------------------------------------------------------------------------------

void TnyxWSClient::DoSetProxy(TnyxWSCustomClient* aTCP) {
  // The TLS handler negotiates the proxies in plain text and then runs TLS
  // with Host through the tunnel; without TLS a plain socket handler does.
  TIdIOHandler* io = aTCP->IOHandler();
  // No handler means no TLS. The new plain one is handed to the TCP client, which then manages it.
  if (!io) {
    aTCP->SetIOHandler(ProxiedHandler(nullptr));
    aTCP->SetManagedIOHandler(true);
    return;
  }
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(io);
  if (!socket) throw TnyxWSException(RSWSClientProxyHandler);
  ProxiedHandler(socket);
}

// Returns the handler it was given, or a new one that the caller has to place.
TIdIOHandlerSocket* TnyxWSClient::ProxiedHandler(TIdIOHandlerSocket* aHandler) {
  if (!aHandler) aHandler = new TIdIOHandlerStack(nullptr);
  SetTransparentProxies(*aHandler, *FProxy);
  return aHandler;
}

// Writes its result into Host, Port and TLS, which Activate reads right afterwards. The balancer
// is asked first and the Servers list second. On false the three fields keep their values, so
// Activate connects to the address already set.
bool TnyxWSClient::DoLoadBalancer() {
  TnyxWSLoadBalancerClient_Options* lb = LoadBalancer();
  try {
    TIdSSLIOHandlerSocketBase* handler = nullptr;
    if (TLS) {
      DoCreateTLSHandler(sslLoadBalancer, handler);
      // The balancer's certificate names the balancer.
      if (handler && TLSOptions()->VerifyCertificate) handler->SetURIToCheck("https://" + lb->Host + "/");
    }
    // A client that reaches its servers only through its proxies reaches
    // its balancer the same way.
    TIdIOHandler* io = handler;
    if (Proxy()->Enabled) io = ProxiedHandler(handler);
    const String answer = LoadBalancerLookup(lb->Host, lb->Port, io, cLoadBalancerLookupTimeOut);
    // An empty answer is not reported as an error; the search simply moves on to the list. A
    // malformed one throws, reaches OnLoadBalancerError through the handler below, and then falls
    // back to the list as well.
    if (!answer.empty()) {
      TnyxWSLoadBalancerServerBinding binding;
      if (!binding.Read(answer) || binding.Host.empty() || binding.Port <= 0 || binding.Port > 65535)
        throw TnyxWSException(Format(RSWSLookupBadAnswer, {String("not a server binding")}));
      Host = binding.Host;
      Port = binding.Port;
      TLS = binding.SSL;
      return true;
    }
  } catch (const Exception& E) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
  }
  TStringList* servers = lb->Servers();
  // Each try draws from the whole list, so the same bad entry may come up twice. With one good
  // entry out of two, all ten tries miss once in 1024 times. An empty list ends the loop at once.
  for (int i = 0; i < 10 && servers->Count() > 0; ++i) {
    String host;
    int32_t port = 0;
    bool secure = false;
    try {
      if (!ParseSchemeHostPort((*servers)[Random(servers->Count())], host, port, secure)) continue;
    } catch (const Exception&) {
      continue;
    }
    if (host.empty() || port <= 0 || port > 65535) continue;
    // The fields are set only after the entry has passed, so a rejected one leaves no mixture of
    // old and new values.
    Host = host;
    Port = port;
    TLS = secure;
    return true;
  }
  return false;
}

void TnyxWSClient::DoStopReadThread() {
  if (auto c = Connection()) c->SetMustDisconnect(true);
  TnyxTCPReadThread* thread = FTCPClient ? FTCPClient->CurrentTCPRead() : nullptr;
  if (!thread || thread->Finished()) return;
  thread->Terminate();
  // On the read thread itself (an event it raised) the mark is all: the
  // thread ends once the event returns.
  if (OnThread(thread)) return;
  // The caller often holds FActiveLock during this wait. That works only because LockActive never
  // blocks on the read thread but polls and gives up once the thread is terminated.
  thread->WaitFor();
}

// A timeout of zero or less starts the attempt and returns false without waiting, so false alone
// is no sign of failure. True means the handshake is complete. Running out of time leaves the
// connection as it is.
bool TnyxWSClient::Connect(int32_t aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  // SetActive has already made the TCP connect on this thread, so having neither an attempt nor a
  // connection now means it failed or is waiting for a token.
  if (!FConnecting.load() && !Connection()) return false;
  const uint64_t deadline = CurrentTicks() + uint64_t(aTimeout);
  while (!Gone() && (FConnecting.load() || Connection())) {
    if (auto c = Connection(); c && c->Enabled()) return true;
    if (CurrentTicks() >= deadline) return false;
    // Calls queued to the main thread would not run while it waits here, so it handles them itself
    // between looks.
    if (IsMainThread())
      CheckSynchronize(1);
    else
      Sleep(1);
  }
  return false;
}

// Like Connect, it returns false at once when there is no time to wait. True means the connection
// object is gone from this component, also when another thread ended it.
bool TnyxWSClient::Disconnect(int32_t aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  const uint64_t deadline = CurrentTicks() + uint64_t(aTimeout);
  while (Connection()) {
    if (CurrentTicks() >= deadline) return false;
    if (IsMainThread())
      CheckSynchronize(1);
    else
      Sleep(1);
  }
  return true;
}

void TnyxWSClient::StartClientThread(const String& aMethod) {
  if (Gone()) return;
  // Clears away helpers that have finished, so the list does not grow with each start, stop or
  // redirect.
  JoinClientThreads(false);
  auto* thread = new TClientThread(this, aMethod);
  {
    std::lock_guard guard(FThreadsLock);
    FClientThreads.push_back(thread);
  }
  // The thread was created suspended and is listed before it runs, so the join during destruction
  // finds it.
  thread->Start();
}

// The threads leave the list under the lock but are waited for outside it, so one that needs the
// list meanwhile is not blocked. With aAll false only finished ones are taken: the wait is then
// short, and a helper that gets here never waits for itself.
void TnyxWSClient::JoinClientThreads(bool aAll) {
  std::vector<TClientThread*> done;
  {
    std::lock_guard guard(FThreadsLock);
    for (auto it = FClientThreads.begin(); it != FClientThreads.end();) {
      if (aAll || (*it)->Finished()) {
        done.push_back(*it);
        it = FClientThreads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TClientThread* t : done) {
    t->WaitFor();
    t->Free();
  }
}

void TnyxWSClient::Start() {
  if (Gone()) return;
  // Remembered from now on: the watchdog will reconnect on a helper thread too, not on the main
  // thread.
  FThreadStart.store(true);
  StartClientThread("start");
}

void TnyxWSClient::Stop() { StartClientThread("stop"); }

// ---- writing ------------------------------------------------------------------------------

bool TnyxWSClient::Ping(const String& aText) {
  if (!Connection()) return false;
  return DoPing(aText);
}

bool TnyxWSClient::Ping(int32_t aTimeout, const String& aText) {
  if (!Connection()) return false;
  return DoPing(aTimeout, aText);
}

// True means the ping was handed over without an error, not that the peer answered. The overload
// with a timeout returns the connection's own result instead.
bool TnyxWSClient::DoPing(const String& aText) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return false;
  try {
    // In this format "nn" is the minutes, since "mm" is the month.
    c->Ping(aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText);
    return true;
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
    return false;
  }
}

bool TnyxWSClient::DoPing(int32_t aTimeout, const String& aText) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return false;
  try {
    return c->Ping(aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText, aTimeout);
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
    return false;
  }
}

// Without a connection the data is dropped silently, and a failed write goes to DoError; the
// caller gets no exception in either case.
void TnyxWSClient::WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return;
  try {
    c->WriteData(aText, aSize, aStreaming);
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
  }
}

void TnyxWSClient::WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return;
  try {
    c->WriteData(aStream, aSize, aStreaming);
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
  }
}

// No connection, a failure and an empty reply all give the same empty string.
String TnyxWSClient::WriteAndWaitData(const String& aText, int32_t aTimeOut) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return "";
  try {
    return c->WriteAndWaitData(aText, aTimeOut);
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
    return "";
  }
}

namespace {

// A URL this client cannot connect to is refused before anything is taken
// from it, naming the URL: an unknown scheme would otherwise be connected as
// ws://, and a port past 65535 would wrap round to another port.
void CheckURL(const String& aURL, const TIdURI& aURI) {
  static constexpr const char* kSchemes[] = {"ws", "wss", "tcp", "tcps"};
  if (aURI.Protocol.empty() || aURL.find("://") == String::npos)
    throw TnyxWSException(Format("No scheme in the URL \"%s\" (ws://, wss://, tcp:// or tcps://)", {aURL}));
  if (std::none_of(std::begin(kSchemes), std::end(kSchemes),
                   [&aURI](const char* aScheme) { return SameText(aURI.Protocol, aScheme); }))
    throw TnyxWSException(Format("Unknown scheme \"%s\" in the URL \"%s\" (ws://, wss://, tcp:// or tcps://)",
                                 {aURI.Protocol, aURL}));
  if (aURI.Host.empty()) throw TnyxWSException(Format("No host in the URL \"%s\"", {aURL}));
  if (aURI.Port.empty()) return;
  // At most five digits keeps StrToInt well within range. "70000" gets through this test and fails
  // the range check below, while "123456" or "8o80" becomes 0 and fails there too.
  const bool digits = aURI.Port.size() <= 5 && std::all_of(aURI.Port.begin(), aURI.Port.end(), IsDigitChar);
  const int32_t port = digits ? StrToInt(aURI.Port) : 0;
  if (port < 1 || port > 65535)
    throw TnyxWSException(
        Format("Invalid port \"%s\" in the URL \"%s\" (a port is from 1 to 65535)", {aURI.Port, aURL}));
}

}  // namespace

void TnyxWSClient::SetURL(const String& aURL) {
  TIdURI uri(aURL);
  CheckURL(aURL, uri);
  Host = uri.Host;
  const bool secure = uri.Protocol == "wss" || uri.Protocol == "tcps";
  TLS = secure;
  Port = uri.Port.empty() ? (secure ? 443 : 80) : StrToInt(uri.Port);
  Specifications()->RFC6455 = !(uri.Protocol == "tcp" || uri.Protocol == "tcps");
  String parameters = uri.Path + uri.Document;
  if (!uri.Params.empty()) parameters += "?" + uri.Params;
  FOptions->SetParameters(parameters);
}

// ---- the connection ----------------------------------------------------------------------

void TnyxWSClient::OnClientTCPConnectedEvent() {
  if (Gone()) return;
  FConnecting.store(false);
  TnyxRef<TnyxWSConnectionClient> c;
  try {
    if (auto* io = dynamic_cast<TIdIOHandlerSocket*>(FTCPClient->IOHandler()))
      if (TIdSocketHandle* binding = io->Binding()) {
        // Zero or less leaves the socket's own send behaviour in place.
        if (WriteTimeout > 0) {
          binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, WriteTimeout);
          // Queued writes: a peer that stops reading that long is dropped.
          binding->OutboundStallTimeOut = uint32_t(WriteTimeout);
        }
        if (TCPKeepAlive()->Enabled)
          binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
      }
    auto* connection = new TnyxWSConnectionClient;
    // The creator's reference goes with DoDestroyConnection after the
    // disconnect; this one is the component's.
    c = TnyxRef<TnyxWSConnectionClient>(connection);
    connection->Specification = spRFC6455;
    // RFC8441 is looked at first, so it wins when both are on; with neither on, the bytes travel
    // without WebSocket framing.
    connection->SetTransport(Specifications()->RFC8441   ? trpRFC8441
                             : Specifications()->RFC6455 ? trpRFC6455
                                                         : trpTCP);
    connection->SetExtensions(*Extensions());
    connection->Extensions()->SetMode(appClient);
    // The WebSocket protocol requires a client to mask the frames it sends.
    connection->Masked = true;
    connection->Protocol = Protocol();
    connection->Host = FTCPClient->Host();
    connection->Port = FTCPClient->Port();
    connection->SetOptions(*FOptions);
    connection->SetQueueOptions(*FQueueOptions);
    connection->SetAuthentication(*FAuthentication);
    connection->OnHandshake = [this](TnyxWSConnection* k, TStringList*& h) { OnClientHandshakeEvent(k, h); };
    connection->OnReceived = [this](TnyxWSConnection* k, TnyxWSReceived& r) { Receive(k, r); };
    connection->OnEnabled = [this](TObject* s) { OnClientEnabledEvent(s); };
    connection->OnBeforeDisconnect = [this](TObject* s) { OnClientBeforeDisconnectEvent(s); };
    connection->OnRedirect = [this](TObject* s, const String& l) { OnClientRedirectEvent(s, l); };
    {
      std::lock_guard guard(FConnectionLock);
      FWSConnection = c;
    }
    // The handlers are wired and FWSConnection is set by now, so an event raised from here on
    // finds this object through Connection().
    connection->DoInitialize(FTCPClient);
    // From here the read thread takes what arrives.
    FTCPClient->StartReading();
    StartHeartBeat();
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
    if (c) {
      // A published connection is ended the normal way, with its notification, once the reader is
      // stopped. One that was not published yet is simply freed, as nobody has been told of it.
      if (Connection() == c.Get()) {
        DoStopReadThread();
        EndConnection(c);
      } else if (!c->Freed()) {
        c->Free();
      }
    }
  }
}

// The comparison and reset under the lock decide who ends the connection. If the read thread and
// Deactivate both get here, the second finds the pointer null or already naming a newer connection
// and leaves, so the end is notified once. Pass your own reference, never FWSConnection itself,
// which the reset clears.
void TnyxWSClient::EndConnection(const TnyxRef<TnyxWSConnectionClient>& aConnection) {
  if (!aConnection) return;
  {
    std::lock_guard guard(FConnectionLock);
    if (FWSConnection != aConnection) return;
    FWSConnection.Reset();
  }
  aConnection->SetMustDisconnect(true);
  try {
    aConnection->DoDisconnectConnection("", TnyxWSConnection::cWSCloseNormalCode);
  } catch (const Exception&) {
    // Dropping a peer that has gone raises nothing worth reporting.
  }
  // The pointer is cleared before this, so a disconnect handler already sees Active as false.
  DoNotifyDisconnect(aConnection.Get());
}

void TnyxWSClient::DoNotifyDisconnect(TnyxWSConnection* Connection) {
  // Makes Deactivate return early when a handler of this notification stops the client; the guard
  // clears it even if the handler throws.
  FDisconnecting.store(true);
  auto done = OnScopeExit([this] { FDisconnecting.store(false); });
  TnyxWSComponent_Client_Fw::DoNotifyDisconnect(Connection);
}

void TnyxWSClient::DoEventDisconnect(TnyxWSConnection* Connection, int32_t Code) {
  StopHeartBeatTimeout();
  StopHeartBeat();
  TnyxWSComponent_Client_Fw::DoEventDisconnect(Connection, Code);
  // Comes after the event, so a handler that sets Active to false there clears the flag in time
  // and no reconnect follows.
  if (FWatchDogEnabled.load() && !Gone()) StartWatchDog();
}

void TnyxWSClient::DoDropConnection(TnyxWSConnection* aConnection) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  // Null as well when aConnection is not the current connection, so a late report about an old one
  // does not mark its successor.
  TnyxTCPReadThread* thread = c.Get() == aConnection && FTCPClient ? FTCPClient->CurrentTCPRead() : nullptr;
  if (!thread || thread->Finished() || OnThread(thread)) {
    // On the read thread its pass ends the connection once the report
    // returns; without a running one the connecting or stopping thread does.
    TnyxWSComponent_Client_Fw::DoDropConnection(aConnection);
    if (thread && c) c->SetMustDisconnect(true);
    return;
  }
  // Stopping the thread from here would leave nobody to end the connection;
  // it does so on its next pass.
  c->SetDisconnected(true);
  c->SetMustDisconnect(true);
}

void TnyxWSClient::OnClientBeforeDisconnectEvent(TObject*) {
  StopHeartBeatTimeout();
  StopHeartBeat();
  // During destruction BeforeDestruction stops the reader itself, through Deactivate and
  // FreeTCPClient.
  if (!Gone()) DoStopReadThread();
}

void TnyxWSClient::OnClientRedirectEvent(TObject*, const String& aLocation) {
  // On the read thread: the reconnect frees the TCP client that owns it.
  StartClientThread("redirect:" + aLocation);
}

void TnyxWSClient::OnClientEnabledEvent(TObject* Sender) {
  if (auto* c = dynamic_cast<TnyxWSConnection*>(Sender)) DoNotifyConnect(c);
}

void TnyxWSClient::OnClientHandshakeEvent(TnyxWSConnection* Connection, TStringList*&) {
  DoNotifyHandshake(Connection);
}

// ---- the read thread ---------------------------------------------------------------------

void TnyxWSClient::OnReadEvent() {
  // This reference keeps the object alive to the end of the pass, even after EndConnection has
  // cleared the component's own.
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c || c->Freed() || c->Disconnected() || c->MustDisconnect()) {
    // Nobody reads these bytes any more: dropped, and the connection ends
    // rather than the thread waking for them again and again.
    if (FTCPClient)
      if (TIdIOHandler* io = FTCPClient->IOHandler()) io->InputBuffer()->Clear();
    if (c) EndConnection(c);
    return;
  }
  try {
    FReadingThread.store(true);
    // The guard lives inside the try block, so the flag is already down when the exception handler
    // below reports the error.
    auto reading = OnScopeExit([this] { FReadingThread.store(false); });
    c->ReadData(false);
  } catch (const Exception& E) {
    if (!Gone() && (!IsSilent(E) || FOptions->RaiseDisconnectExceptions))
      DoException(c.Get(), E.Message(), &E);
    else if (!Gone())
      ReportNoAnswer(c.Get());
    EndConnection(c);
    return;
  }
  // ReadData can also return normally after the connection has ended; without this check nobody
  // would notify it.
  if (c->Disconnected() || c->Freed()) EndConnection(c);
}

void TnyxWSClient::ReportNoAnswer(TnyxWSConnectionClient* aConnection) {
  // A close before the server's answer is a failed connect the user hears
  // of (ws:// to a TLS port ends so), not a quiet end.
  if (!aConnection || aConnection->Enabled() || aConnection->Disconnected()) return;
  const TnyxWSException error(RSWSErrorAnswerNone);
  DoException(aConnection, error.Message(), &error);
}

// Handles failures raised outside ReadData by the same rule as OnReadEvent: real errors are
// reported, while silent ones matter only if the server had not answered yet.
void TnyxWSClient::OnReadExceptionEvent(const Exception& E) {
  if (Gone()) return;
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!IsSilent(E) || FOptions->RaiseDisconnectExceptions)
    DoException(c.Get(), E.Message(), &E);
  else
    ReportNoAnswer(c.Get());
  // The read thread ends after this: so does the connection.
  if (c) EndConnection(c);
}

void TnyxWSClient::OnReadThreadEvent() {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c || c->Freed()) return;
  // A failure another thread reported (DoDropConnection), or one of the
  // flush below.
  auto endMarked = [&] {
    if (!c->MustDisconnect()) return false;
    EndConnection(c);
    return true;
  };
  if (endMarked()) return;
  const TnyxWSQueueOptions* q = FQueueOptions.get();
  // With all three queues off there is nothing to flush on this pass.
  if (q->Text()->Level == qmNone && q->Binary()->Level == qmNone && q->Ping()->Level == qmNone) return;
  try {
    DoFlushQueues(c.Get());
  } catch (const Exception& E) {
    DoError(c.Get(), E.Message());
  }
  // A flush that failed may have marked the connection, and this ends it in the same pass.
  endMarked();
}

// ---- heartbeat and watchdog ----------------------------------------------------------------

void TnyxWSClient::OnHeartBeatEvent(TObject*) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c || c->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c.Get(), handled);
    // A handler that takes over suppresses the ping and also the watch for its answer.
    if (handled) return;
    Ping("");
    StartHeartBeatTimeout();
  } catch (const Exception& E) {
    DoException(c.Get(), E.Message(), &E);
  }
}

void TnyxWSClient::OnHeartBeatExceptionEvent(TObject*, const Exception& E) {
  DoException(Connection().Get(), E.Message(), &E);
}

void TnyxWSClient::OnHeartBeatTimeoutEvent(TObject*) {
  TnyxRef<TnyxWSConnectionClient> c = Connection();
  if (!c) return;
  const int32_t interval = HeartBeat()->Interval;
  const int32_t timeout = HeartBeat()->Timeout;
  // The latest pong lies within the timeout of the latest ping, so the peer counts as alive and
  // the first-ping mark starts afresh.
  if (SecondsBetween(c->LastPong(), c->LastPing()) < timeout) {
    c->ResetFirstPing();
    return;
  }
  const TDateTime now = CurrentDateTime();
  // With an interval of 30 and a timeout of 10, a ping at second 30 and the last pong at second 1
  // are 29 apart, so the time is exceeded from second 40 on. When the timeout is the longer one,
  // new pings keep LastPing recent and it would never grow old enough, so the time is counted from
  // FirstPing.
  const bool exceeded = (interval >= timeout && SecondsBetween(now, c->LastPing()) >= timeout) ||
                        (timeout >= interval && SecondsBetween(now, c->FirstPing()) >= timeout);
  if (!exceeded) return;
  // Stopped before the report, so one timeout is not reported again on the next tick.
  StopHeartBeatTimeout();
  DoException(c.Get(), RSWSClientHeartBeatTimeout, nullptr);
}

void TnyxWSClient::OnHeartBeatTimeoutExceptionEvent(TObject*, const Exception& E) {
  DoException(Connection().Get(), E.Message(), &E);
}

void TnyxWSClient::OnWatchDogEvent(TObject* Sender) {
  // An attempt still running would be disturbed by a second one, so this turn is skipped.
  if (Gone() || FConnecting.load()) return;
  const int32_t attempts = WatchDog()->Attempts;
  if (attempts >= 1 && WatchDogAttempts() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    // Two ways to reconnect: with synchronised events and no earlier Start, the connect is queued
    // to the main thread; otherwise it runs on a helper thread, so the watchdog's own thread does
    // not do the connecting.
    if (NotifyEvents() != neNoSync && !FThreadStart.load()) {
      if (!GetActive())
        Queue(
            [this] {
              // The queued call runs later, outside the handlers of this event, so it has to catch
              // and report its own exceptions.
              try {
                SetActive(true);
              } catch (const Exception& E) {
                DoException(nullptr, E.Message(), &E);
              }
            },
            this);
    } else if (!Connection()) {
      Start();
    }
  }
  TnyxWSComponent_Client_Fw::OnWatchDogEvent(Sender);
}

void TnyxWSClient::OnWatchDogExceptionEvent(TObject*, const Exception& E) {
  DoException(Connection().Get(), E.Message(), &E);
}

}  // namespace nyx
