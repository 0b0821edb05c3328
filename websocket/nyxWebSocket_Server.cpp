#include "websocket/nyxWebSocket_Server.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdInterceptThrottler.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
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
#include "websocket/nyxWebSocket_TLS.h"

namespace nyx {

namespace {

// How long an enabled connection's thread waits for input in one pass. Its
// writers do not need the thread, and a shutdown from another thread wakes
// it, so it sleeps long; queued messages are flushed at each pass.
constexpr int32_t cWSIdleWait = 500;
constexpr int32_t cWSQueuedIdleWait = 10;

std::vector<String> CommaItems(const String& aText) {
  std::vector<String> items;
  if (aText.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = aText.find(',', start);
    String item = Trim(aText.substr(start, comma == String::npos ? String::npos : comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == String::npos) break;
    start = comma + 1;
  }
  return items;
}

bool Holds(const std::vector<String>& aItems, const String& aValue) {
  return std::find(aItems.begin(), aItems.end(), aValue) != aItems.end();
}

bool QueuesSomething(const TnyxWSQueueOptions& aOptions) {
  return aOptions.Text()->Level != qmNone || aOptions.Binary()->Level != qmNone ||
         aOptions.Ping()->Level != qmNone;
}

// The request target of a request line ("GET /a/b?c HTTP/1.1" -> "/a/b?c").
String RequestTarget(const String& aLine) {
  const size_t first = aLine.find(' ');
  if (first == String::npos) return String();
  const size_t second = aLine.find(' ', first + 1);
  return aLine.substr(first + 1, second == String::npos ? String::npos : second - first - 1);
}

// The last path segment of a request target, without its query.
String LastSegment(String aTarget) {
  const size_t query = aTarget.find_first_of("?#");
  if (query != String::npos) aTarget.resize(query);
  const size_t slash = aTarget.rfind('/');
  return slash == String::npos ? aTarget : aTarget.substr(slash + 1);
}

// Input that starts like an HTTP request line: a method token of capital
// letters and a blank. Undecided (nullopt) until enough bytes are there.
std::optional<bool> LooksLikeHTTP(std::span<const uint8_t> aInput) {
  size_t i = 0;
  while (i < aInput.size() && (aInput[i] == '\r' || aInput[i] == '\n')) ++i;
  const size_t start = i;
  for (; i < aInput.size(); ++i) {
    const uint8_t c = aInput[i];
    if (c == ' ') return i > start;
    if (c < 'A' || c > 'Z' || i - start >= 16) return false;
  }
  return std::nullopt;
}

}  // namespace

// ---- the helper thread of Start, Stop and ReStart ----

class TnyxWSServer_Fw_Base::TServerThread : public TThread {
 public:
  TServerThread(TnyxWSServer_Fw_Base* aServer, String aMethod)
      : TThread(true), FServer(aServer), FMethod(std::move(aMethod)) {}

 protected:
  void Execute() override {
    if (!FServer) return;
    FServer->EnterCS();
    auto leave = OnScopeExit([this] { FServer->LeaveCS(); });
    try {
      if (FMethod == "start") {
        FServer->SetActive(true);
      } else if (FMethod == "stop") {
        FServer->SetActive(false);
      } else if (FMethod == "restart") {
        // Stopping waits for every connection thread, so the start that
        // follows finds the port free.
        FServer->SetActive(false);
        FServer->SetActive(true);
      }
    } catch (const Exception& e) {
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
      FSSLOptions(MakeOwned<TnyxWSSSL_Options>()),
      FHTTPUploadFiles(MakeOwned<TnyxHTTPUploadFilesServer>()),
      FHTTP2Options(MakeOwned<TnyxWSHTTP2Server_Options>()),
      FThreadPoolOptions(MakeOwned<TnyxWSThreadPool_Options>()),
      FIOHandlerOptions(MakeOwned<TnyxWSIOHandler_Options>()),
      FAuthentication(MakeOwned<TnyxWSAuthenticationServer_Options>()),
      FFallBack(MakeOwned<TnyxWSFallBack_Options>()),
      FLoadBalancer(MakeOwned<TnyxWSLoadBalancerServer_Options>()),
      FServerAuthentication(std::make_unique<TnyxWSServerAuthentication>(FAuthentication.get())) {
  Extensions()->SetMode(appServer);
  FServerAuthentication->OnAuthentication = [this](TnyxWSConnection* c, const String& u, const String& p,
                                                   bool& ok) { DoAuthenticationEvent(c, u, p, ok); };
  FServerAuthentication->OnUnknownAuthentication = [this](TnyxWSConnection* c, const String& t, const String& d,
                                                          String& u, String& p, bool& ok) {
    if (OnUnknownAuthentication) OnUnknownAuthentication(c, t, d, u, p, ok);
  };
}

TnyxWSServer_Fw_Base::~TnyxWSServer_Fw_Base() = default;

void TnyxWSServer_Fw_Base::FreeInstance() {
  JoinServerThreads();
  TnyxWSComponent_Server::FreeInstance();
}

void TnyxWSServer_Fw_Base::BeforeDestruction() {
  JoinServerThreads();
  try {
    if (TIdCustomTCPServer* server = GetTCPServer(); server && server->Active()) SetActive(false);
  } catch (...) {
  }
  StopHeartBeatTimeout();
  StopHeartBeat();
  StopWatchDog();
  StopConnectionsFree();
  TnyxWSComponent_Server::BeforeDestruction();
}

TnyxWSServerGroups* TnyxWSServer_Fw_Base::Groups() {
  std::call_once(FGroupsOnce, [this] { FGroups = MakeOwned<TnyxWSServerGroups>(); });
  return FGroups.get();
}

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

String TnyxWSServer_Fw_Base::WatchDogMonitorSecret() const {
  std::lock_guard guard(FSecretLock);
  return FWatchDogMonitorSecret;
}

// ---- TLS ----

bool TnyxWSServer_Fw_Base::SSL() {
  if (IsDesigning() || IsLoading()) return FSSL;
  return FHandlerSSL && GetTCPServer()->IOHandler() == FHandlerSSL &&
         dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL) != nullptr;
}

void TnyxWSServer_Fw_Base::SetSSL(bool aValue) {
  FSSL = aValue;
  if (IsLoading() || IsDesigning()) return;
  TIdCustomTCPServer* server = GetTCPServer();
  if (aValue) {
    if (FHandlerSSL) return;
    TIdServerIOHandlerSSLBase* handler = nullptr;
    try {
      DoCreateSSLHandler(sslServer, handler);
    } catch (...) {
      FSSL = false;
      throw;
    }
    FHandlerSSL = handler;
    server->SetIOHandler(handler);
  } else if (FHandlerSSL) {
    if (server->IOHandler() == FHandlerSSL) server->SetIOHandler(nullptr);
    TIdServerIOHandlerSSLBase* handler = std::exchange(FHandlerSSL, nullptr);
    handler->Free();
  }
}

void TnyxWSServer_Fw_Base::OnGetPasswordEvent(String& aPassword) { aPassword = SSLOptions()->Password; }

void TnyxWSServer_Fw_Base::OnQuerySSLPortEvent(uint16_t aPort, bool& UseSSL) {
  if (SSLOptions()->Port == 0 || SSLOptions()->Port == aPort) UseSSL = true;
}

void TnyxWSServer_Fw_Base::OnSSLALPNSelectEvent(TObject* Sender, TStrings* aProtocols, String& aProtocol) {
  // HTTP2Options.Enabled does not choose "h2" while nothing here serves
  // HTTP/2: a peer that got it would speak frames no reader understands.
  if (OnSSLALPNSelect) OnSSLALPNSelect(Sender, aProtocols, aProtocol);
}

void TnyxWSServer_Fw_Base::DoCreateSSLHandler(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) return;
  // No completion ports here: iohIOCP takes the OpenSSL handler too.
  if (IOHandlerOptions()->IOHandlerType == iohEPOLL)
    throw TnyxWSException(Format(RSWSIOHandlerNotAvailable, {String("EPOLL")}));
  auto* handler = new TIdServerIOHandlerSSLOpenSSL(this);
  try {
    handler->OnGetPassword = [this](String& p) { OnGetPasswordEvent(p); };
    TnyxWSSSL_Options* o = SSLOptions();
    ApplyOpenSSLLibraryOptions(*o->OpenSSL_Options());
    TIdSSLOptions* ssl = handler->SSLOptions();
    ssl->SetMethod(TLSMethodOf(o->Version, sslvSSLv23));
    ssl->Mode = sslmServer;
    ssl->CipherList = o->OpenSSL_Options()->CipherList;
    if (o->VerifyCertificate) {
      TIdSSLVerifyModeSet mode{sslvrfPeer};
      if (o->VerifyCertificate_Options()->FailIfNoCertificate) mode.Include(sslvrfFailIfNoPeerCert);
      if (o->VerifyCertificate_Options()->VerifyClientOnce) mode.Include(sslvrfClientOnce);
      ssl->VerifyMode = mode;
      ssl->VerifyDepth = VerifyDepthOf(o->VerifyDepth);
    } else {
      ssl->VerifyMode = TIdSSLVerifyModeSet{};
    }
    handler->OnALPNSelect = [this](TObject* sender, TStrings* offered, String& chosen) {
      OnSSLALPNSelectEvent(sender, offered, chosen);
    };
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, handler);
  } catch (...) {
    handler->Free();
    throw;
  }
  aHandler = handler;
}

bool TnyxWSServer_Fw_Base::ThreadPool() {
  if (IsDesigning() || IsLoading()) return FThreadPool;
  return FSchedulerThreadPool && GetTCPServer()->Scheduler() == FSchedulerThreadPool;
}

void TnyxWSServer_Fw_Base::SetThreadPool(bool aValue) {
  FThreadPool = aValue;
  if (IsLoading() || IsDesigning()) return;
  TIdCustomTCPServer* server = GetTCPServer();
  if (aValue) {
    if (FSchedulerThreadPool) return;
    FSchedulerThreadPool = new TIdSchedulerOfThreadPool(this);
    server->SetScheduler(FSchedulerThreadPool);
  } else if (FSchedulerThreadPool) {
    if (server->Scheduler() == FSchedulerThreadPool) server->SetScheduler(nullptr);
    TIdScheduler* pool = FSchedulerThreadPool;
    FSchedulerThreadPool = nullptr;
    pool->Free();
  }
}

bool TnyxWSServer_Fw_Base::Active() {
  if (IsDesigning() || IsLoading()) return FActive;
  return GetTCPServer()->Active();
}

void TnyxWSServer_Fw_Base::SetActive(bool aValue) {
  if (IsLoading() || IsDesigning()) {
    FActive = aValue;
    return;
  }
  ApplyActive(aValue);
}

void TnyxWSServer_Fw_Base::ApplyActive(bool aValue) {
  TIdCustomTCPServer* server = GetTCPServer();
  if (aValue && server->Active()) return;
  if (aValue) {
    if (FSSL && FHandlerSSL) {
      if (auto* openssl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL)) {
        openssl->SSLOptions()->CertFile = SSLOptions()->CertFile;
        openssl->SSLOptions()->KeyFile = SSLOptions()->KeyFile;
        openssl->SSLOptions()->RootCertFile = SSLOptions()->RootCertFile;
      }
    } else {
      switch (IOHandlerOptions()->IOHandlerType) {
        case iohIOCP: throw TnyxWSException(Format(RSWSIOHandlerNotAvailable, {String("IOCP")}));
        case iohEPOLL: throw TnyxWSException(Format(RSWSIOHandlerNotAvailable, {String("EPOLL")}));
        default: break;
      }
    }
    if (FSchedulerThreadPool) {
      auto* pool = static_cast<TIdSchedulerOfThreadPool*>(FSchedulerThreadPool);
      pool->MaxThreads = ThreadPoolOptions()->MaxThreads;
      pool->PoolSize = ThreadPoolOptions()->PoolSize;
    }
  }
  if (server->Active()) DisconnectAll();
  if (!aValue) {
    StopHeartBeatTimeout();
    StopHeartBeat();
  }
  server->UseNagle = UseNagle;
  server->SetActive(aValue);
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

void TnyxWSServer_Fw_Base::Loaded() {
  TnyxWSComponent_Server::Loaded();
  if (FSSL != SSL()) SetSSL(FSSL);
  if (FThreadPool != ThreadPool()) SetThreadPool(FThreadPool);
  if (FActive != Active()) SetActive(FActive);
}

void TnyxWSServer_Fw_Base::RunServerThread(const char* aMethod) {
  std::lock_guard guard(FServerThreadsLock);
  // Finished ones go; the component waits for the others when it is freed.
  std::erase_if(FServerThreads, [](TThread* t) {
    if (!t->Finished()) return false;
    t->Free();
    return true;
  });
  auto* thread = new TServerThread(this, aMethod);
  FServerThreads.push_back(thread);
  thread->Start();
}

void TnyxWSServer_Fw_Base::JoinServerThreads() {
  std::vector<TThread*> threads;
  {
    std::lock_guard guard(FServerThreadsLock);
    threads.swap(FServerThreads);
  }
  for (TThread* t : threads) t->Free();
}

void TnyxWSServer_Fw_Base::Start() { RunServerThread("start"); }
void TnyxWSServer_Fw_Base::Stop() { RunServerThread("stop"); }
void TnyxWSServer_Fw_Base::ReStart() { RunServerThread("restart"); }

// ---- connections ----

TnyxWSConnectionServer* TnyxWSServer_Fw_Base::ContextConnection(TIdContext* AContext) {
  return AContext ? dynamic_cast<TnyxWSConnectionServer*>(AContext->Data()) : nullptr;
}

void TnyxWSServer_Fw_Base::SetContextConnection(TIdContext* AContext, TnyxWSConnectionServer* aConnection) {
  // Other threads read Data under the list's lock and take a reference
  // there: a connection leaves Data under it before its owner lets go.
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  AContext->SetData(aConnection);
}

void TnyxWSServer_Fw_Base::LockList() { GetTCPServer()->Contexts()->LockList(); }
void TnyxWSServer_Fw_Base::UnLockList() { GetTCPServer()->Contexts()->UnlockList(); }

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

TnyxRef<TnyxWSConnection> TnyxWSServer_Fw_Base::GetConnectionByGuid(const String& aGuid) {
  if (Optimizations()->Connections()->Enabled) return Connections().GetConnection(aGuid);
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  for (TIdContext* context : locked.Items()) {
    TnyxWSConnectionServer* c = ContextConnection(context);
    if (c && c->Guid() == aGuid) return TnyxRef<TnyxWSConnection>(c);
  }
  return {};
}

TnyxRef<TnyxWSConnection> TnyxWSServer_Fw_Base::GetConnectionByIndex(int32_t Index) {
  TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
  if (Index < 0 || size_t(Index) >= locked.Items().size()) return {};
  return TnyxRef<TnyxWSConnection>(ContextConnection(locked.Items()[size_t(Index)]));
}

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
      // closes it.
      c->DisconnectPeer(false);
    } catch (const Exception& e) {
      DoException(c.Get(), e.Message(), &e);
    }
  }
}

// ---- writing ----

void TnyxWSServer_Fw_Base::Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                                     const String& Exclude, const String& Include) {
  DoBroadcast(aMessage, nullptr, bkText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TnyxWSServer_Fw_Base::Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol,
                                     const String& Exclude, const String& Include, int32_t aSize,
                                     TwsStreaming aStreaming) {
  DoBroadcast(String(), aStream, bkBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

bool TnyxWSServer_Fw_Base::WriteData(const String& aGuid, const String& aMessage) {
  TnyxRef<TnyxWSConnection> c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aMessage);
    return true;
  } catch (const Exception& e) {
    DoError(c.Get(), e.Message());
    return false;
  }
}

bool TnyxWSServer_Fw_Base::WriteData(const String& aGuid, TStream* aStream, int32_t aSize,
                                     TwsStreaming aStreaming) {
  TnyxRef<TnyxWSConnection> c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const Exception& e) {
    DoError(c.Get(), e.Message());
    return false;
  }
}

void TnyxWSServer_Fw_Base::DoBroadcast(const String& aMessage, TStream* aStream, TBroadcastKind aKind,
                                       const String& aChannel, const String& aProtocol, const String& Exclude,
                                       const String& Include, int32_t aSize, TwsStreaming aStreaming) {
  const std::vector<String> exclude = CommaItems(Exclude);
  const std::vector<String> include = CommaItems(Include);
  const std::vector<String> channels = CommaItems(aChannel);
  const String protocol = UpperCase(aProtocol);
  const bool channelMode = !aChannel.empty() && Optimizations()->Channels()->Enabled;

  // The members are chosen under the lock and written after it is left: a
  // slow peer then delays only this thread.
  TnyxWSConnectionRefs targets;
  if (channelMode) {
    Channels().GetConnections(aChannel, targets);
  } else {
    TIdContextThreadList::TLocked locked(*GetTCPServer()->Contexts());
    targets.reserve(locked.Items().size());
    for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it)
      if (TnyxWSConnectionServer* c = ContextConnection(*it)) targets.emplace_back(c);
  }

  std::unique_ptr<TnyxWSPreparedMessage> prepared;
  const bool whole = aSize <= 0 && aStreaming == stmNone;
  if (aKind == bkText && whole) {
    prepared = std::make_unique<TnyxWSPreparedMessage>(
        opText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aMessage.data()), aMessage.size()));
  } else if (aKind == bkBinary && whole && aStream) {
    TIdBytes bytes;
    aStream->SetPosition(0);
    aStream->ReadBytes(bytes, aStream->Size());
    aStream->SetPosition(0);
    prepared = std::make_unique<TnyxWSPreparedMessage>(opBinary, bytes);
  }

  // The filters first, on this thread; then the writes, spread over the
  // fan-out threads for a large audience.
  TnyxWSConnectionRefs chosen;
  chosen.reserve(targets.size());
  for (auto& c : targets) {
    if (!c || c->Freed() || !c->Enabled()) continue;
    if (aKind != bkPing && c->Disconnected()) continue;
    if (!exclude.empty() || !include.empty()) {
      const String guid = c->Guid();
      if (!exclude.empty() && Holds(exclude, guid)) continue;
      if (!include.empty() && !Holds(include, guid)) continue;
    }
    if (aKind != bkPing) {
      if (c->Transport() == trpHTTP2) continue;
      if (UpperCase(c->Protocol) != protocol) continue;
      if (!channelMode && !channels.empty() &&
          std::none_of(channels.begin(), channels.end(), [&](const String& ch) { return c->Subscribed(ch); }))
        continue;
    }
    chosen.push_back(std::move(c));
  }
  auto write = [&](size_t i) {
    TnyxWSConnection* c = chosen[i].Get();
    try {
      if (aKind == bkPing) {
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
        if (auto* server = dynamic_cast<TnyxWSConnectionServer*>(c)) server->CustomHeartBeat = handled;
        if (!handled) c->Ping(aMessage);
      } else if (prepared) {
        c->WritePrepared(*prepared);
      } else if (aKind == bkText) {
        c->WriteData(aMessage, aSize, aStreaming);
      } else {
        c->WriteData(aStream, aSize, aStreaming);
      }
    } catch (const Exception& e) {
      DoException(c, e.Message(), &e);
    }
  };
  // A shared stream or an event handler is read by one thread at a time.
  if (prepared)
    TnyxWSFanOut::Run(chosen.size(), write);
  else
    for (size_t i = 0; i < chosen.size(); ++i) write(i);
}

void TnyxWSServer_Fw_Base::DoPingAll(const String& aText) {
  const String text = aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
  DoBroadcast(text, nullptr, bkPing, "", "", "", "", 0, stmNone);
}

// ---- heartbeat and watchdog ----

void TnyxWSServer_Fw_Base::OnHeartBeatEvent(TObject*) {
  if (IsDestroying()) return;
  DoPingAll(String());
  StartHeartBeatTimeout();
}

void TnyxWSServer_Fw_Base::OnHeartBeatTimeoutEvent(TObject*) {
  if (IsDestroying()) return;
  const int32_t timeout = HeartBeat()->Timeout;
  const int32_t interval = HeartBeat()->Interval;
  const TDateTime now = Now();
  for (const auto& c : Snapshot()) {
    const TwsTransport t = c->Transport();
    if (t != trpRFC6455 && t != trpHixie76 && t != trpFlash && t != trpRFC8441) continue;
    if (c->CustomHeartBeat) continue;
    const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong();
    // Only a pong that came after the last ping counts.
    if (lastPong >= lastPing && SecondsBetween(lastPong, lastPing) < timeout) {
      c->ResetFirstPing();
      continue;
    }
    const bool late = (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) ||
                      (timeout >= interval && c->FirstPing() != 0 && SecondsBetween(now, c->FirstPing()) >= timeout);
    if (late) DoException(c.Get(), RSWSHeartBeatTimeout, nullptr);
  }
}

void TnyxWSServer_Fw_Base::OnHeartBeatExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

void TnyxWSServer_Fw_Base::OnHeartBeatTimeoutExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

void TnyxWSServer_Fw_Base::OnWatchDogEvent(TObject* Sender) {
  if (IsDestroying()) return;
  auto check = [this] {
    if (IsDestroying()) return;
    if (!Active())
      Start();
    else if (WatchDog()->Monitor()->Enabled)
      DoWatchDogMonitor();
  };
  if (NotifyEvents() == neNoSync)
    check();
  else
    QueueToMainThread(check, this);
  TnyxWSComponent_Server::OnWatchDogEvent(Sender);
}

bool TnyxWSServer_Fw_Base::DoWatchDogMonitor() {
  const String secret = WatchDogMonitorSecret();
  if (secret.empty()) return true;
  String ip = "127.0.0.1";
  bool ipV6Binding = false;
  uint16_t port = Port();
  if (Bindings()->Count() > 0) {
    TIdSocketHandle* binding = Bindings()->Items(0);
    ipV6Binding = binding->IPVersion() == Id_IPv6;
    const String bound = binding->IP();
    if (ipV6Binding)
      ip = bound.empty() || bound == "::" || bound == "0:0:0:0:0:0:0:0" ? String("::1") : bound;
    else if (!bound.empty() && bound != "0.0.0.0")
      ip = bound;
    // A binding of its own port (0 = picked at activation) is where the
    // server listens, not the default port.
    if (binding->Port() != 0) port = binding->Port();
  }
  if (FSSL && SSLOptions()->Port != 0) port = uint16_t(SSLOptions()->Port);
  TOwned<TnyxWSClient> client(new TnyxWSClient());
  client->SetNotifyEvents(neNoSync);
  client->Host = ip;
  client->Port = port;
  client->IPVersion = ipV6Binding ? ipV6 : ipV4;
  client->TLS = FSSL;
  if (FSSL) {
    client->TLSOptions()->Version = SSLOptions()->Version;
    client->TLSOptions()->OpenSSL_Options()->APIVersion = SSLOptions()->OpenSSL_Options()->APIVersion;
  }
  client->Options()->SetParameters("/" + secret);
  const int32_t timeout = std::max(WatchDog()->Monitor()->Timeout, 1) * 1000;
  bool alive = false;
  try {
    alive = client->Connect(timeout);
  } catch (const Exception&) {
    alive = false;
  }
  if (!alive) ReStart();
  return alive;
}

void TnyxWSServer_Fw_Base::OnWatchDogExceptionEvent(TObject*, const Exception& E) {
  DoNotifyException(E.Message(), &E);
}

// ---- the inner server's events ----

void TnyxWSServer_Fw_Base::ApplySocketOptions(TIdContext* AContext) {
  TIdSocketHandle* binding = AContext->Binding();
  if (!binding) return;
  const int32_t sendTimeOut = Options()->WriteTimeOut > 0 ? Options()->WriteTimeOut : Options()->SafetyWriteTimeOut;
  if (sendTimeOut > 0) {
    // Queued writes: a peer whose queue stands still that long is dropped.
    binding->OutboundStallTimeOut = uint32_t(sendTimeOut);
    // Blocking writes (TLS sessions, intercepts): a send gives up after it.
    binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, sendTimeOut);
    // A TLS session's socket does not block: the session bounds its writes.
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler()))
      if (TIdSSLSocket* session = tls->SSLSocket()) session->Timeout = sendTimeOut;
  }
  if (TCPKeepAlive()->Enabled)
    binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
}

void TnyxWSServer_Fw_Base::OnServerConnectEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TnyxWSConnectionServer* connection = nullptr;
  try {
    ApplySocketOptions(AContext);
    connection = new TnyxWSConnectionServer;
    connection->AcceptTicks = CurrentTicks();
    connection->ServerSSL = FSSL;
    connection->ServerOriginsAllowed = SecurityOptions()->OriginsAllowed;
    connection->ValidateUTF8 = Options()->ValidateUTF8;
    connection->CleanDisconnect = Options()->CleanDisconnect;
    connection->RaiseDisconnectExceptions = Options()->RaiseDisconnectExceptions;
    connection->SetQueueOptions(*QueueOptions());
    connection->FragmentedMessages = Options()->FragmentedMessages;
    connection->SetExtensions(*Extensions());
    connection->MaxMessageSize = Extensions()->MaxMessageSize;
    connection->Masked = false;
    connection->Protocol = GetProtocolList();
    connection->ReadTimeOut = Options()->ReadTimeOut();
    DoConfigureConnection(connection);
    // No Alt-Svc line for HTTP2Options: HTTP/2 is not served, and a browser
    // told so would try it.
    connection->Context = AContext;
    connection->SetTCPConnection(AContext->Connection());
    connection->OnMessage = [this](TnyxWSConnection* c, const String& t) { OnServerMessageEvent(c, t); };
    connection->OnBinary = [this](TnyxWSConnection* c, TMemoryStream* s) { OnServerBinaryEvent(c, s); };
    connection->OnFragmented = [this](TnyxWSConnection* c, TStream* s, TOpcode o, bool k) {
      OnServerFragmentedEvent(c, s, o, k);
    };
    connection->OnUpdate = [this](TnyxWSConnection* c, int32_t t) { OnServerUpdateEvent(c, t); };
    connection->OnHandshake = [this](TnyxWSConnection* c, TStringList*& h) { DoEventHandshake(c, h); };
    if (Optimizations()->Channels()->Enabled) {
      connection->OnSubscription = [this](TnyxWSConnection* c, const String& ch) {
        auto item = std::make_shared<TnyxQueueItemChannel>();
        item->SetID(c->Guid());
        item->SetQueue(ch);
        item->Connection = TnyxRef<TnyxWSConnection>(c);
        Channels().AddItem(item);
      };
      connection->OnUnSubscription = [this](TnyxWSConnection* c, const String& ch) {
        Channels().DeleteItem(ch, c->Guid());
      };
    }
    if (Authentication()->Enabled) FServerAuthentication->AttachConnection(connection);
    if (FThrottle && FThrottle->Enabled) {
      if (TIdIOHandler* io = AContext->Connection()->IOHandler()) {
        // Owned by the handler: it goes with the socket.
        auto* throttler = new TIdInterceptThrottler(io);
        throttler->SetBitsPerSec(FThrottle->BitsPerSec);
        io->SetIntercept(throttler);
      }
    }
    SetContextConnection(AContext, connection);
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(connection, accept);
      if (!accept) throw TnyxWSException(RSWSConnectionRejected);
    }
  } catch (const Exception& e) {
    DoError(connection, e.Message());
    if (AContext->Connection()) AContext->Connection()->Disconnect(false);
    // Not handed to the context yet: nobody else frees it.
    if (connection && ContextConnection(AContext) != connection) {
      connection->DetachTCPConnection();
      connection->Free();
    }
  }
}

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
    SetContextConnection(AContext, nullptr);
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

void TnyxWSServer_Fw_Base::OnServerStartupEvent(TObject*) {
  {
    std::lock_guard guard(FSecretLock);
    FWatchDogMonitorSecret = NewGuidHex();
  }
  if (OnStartup) OnStartup(this);
}

void TnyxWSServer_Fw_Base::OnServerShutdownEvent(TObject*) {
  {
    std::lock_guard guard(FSecretLock);
    FWatchDogMonitorSecret.clear();
  }
  if (OnShutdown) OnShutdown(this);
}

void TnyxWSServer_Fw_Base::OnServerMessageEvent(TnyxWSConnection* Connection, const String& aText) {
  if (IsDestroying()) return;
  try {
    Connection->SetMsgReceived(aText);
    DoNotifyMessage(Connection);
  } catch (const Exception& e) {
    DoError(Connection, e.Message());
  }
}

void TnyxWSServer_Fw_Base::OnServerBinaryEvent(TnyxWSConnection* Connection, TMemoryStream* aStream) {
  if (IsDestroying()) return;
  try {
    TMemoryStream* received = Connection->MsgBinaryReceived();
    received->Clear();
    if (aStream) {
      aStream->SetPosition(0);
      received->CopyFrom(*aStream, aStream->Size());
      aStream->SetPosition(0);
    }
    received->SetPosition(0);
    DoNotifyBinary(Connection);
  } catch (const Exception& e) {
    DoError(Connection, e.Message());
  }
}

void TnyxWSServer_Fw_Base::OnServerFragmentedEvent(TnyxWSConnection* Connection, TStream* aStream, TOpcode aOpCode,
                                                   bool aContinuation) {
  if (IsDestroying()) return;
  try {
    DoNotifyFragmented(Connection, aStream, aOpCode, aContinuation);
  } catch (const Exception& e) {
    DoError(Connection, e.Message());
  }
}

void TnyxWSServer_Fw_Base::OnServerUpdateEvent(TnyxWSConnection* Connection, int32_t aType) {
  if (aType != 1) return;
  const bool off = (Connection->Specification == spRFC6455 && !Specifications()->RFC6455) ||
                   (Connection->Specification == spHixie76 && !Specifications()->Drafts()->Hixie76);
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

void TnyxWSServer_Fw_Base::DoHTTP401Basic(TnyxWSConnectionServer* Connection) {
  TStringList lines;
  lines.Add(RSWSBasicRealm);
  Connection->WriteHTTPStatus(401, "Unauthorized", &lines);
}

// ---- built-in files and fall-backs ----

bool TnyxWSServer_Fw_Base::DoBuiltInFiles(TnyxWSConnectionServer* Connection, const String& aRequestLine,
                                          int32_t aStreamId, bool a404) {
  auto http = [&] {
    if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpHTTP);
  };
  const String name = LastSegment(RequestTarget(aRequestLine));
  if (TextMatchesMask(aRequestLine, "GET *.js *")) {
    http();
    if (!Options()->JavascriptFiles) return false;
    String names = name;
    if (name == "nyxWebSockets.js") {
      if (FallBack()->ServerSentEvents()->Enabled) names = "nyxWebSocketsEventSource.js," + names;
      if (FallBack()->Flash()->Enabled) names = "nyxWebSocketsFlash.js," + names;
    }
    return Connection->DoBuiltInFileResponse(names, "text/javascript; charset=utf-8", aStreamId, a404);
  }
  if (TextMatchesMask(aRequestLine, "GET *.html *")) {
    http();
    return Options()->HTMLFiles && Connection->DoBuiltInFileResponse(name, "text/html", aStreamId, a404);
  }
  if (TextMatchesMask(aRequestLine, "GET *.css *")) {
    http();
    return Options()->HTMLFiles && Connection->DoBuiltInFileResponse(name, "text/css", aStreamId, a404);
  }
  if (TextMatchesMask(aRequestLine, "GET *WebSocketMain.swf *")) {
    http();
    // The Flash movie is not shipped: answered with nothing, the socket is
    // released by the caller.
    Connection->DoResourceResponse("NYX_WEBSOCKETMAIN_SWF", "application/x-shockwave-flash", aStreamId);
    return true;
  }
  if (TextMatchesMask(aRequestLine, "GET *favicon*")) {
    http();
    return a404;
  }
  return false;
}

String TnyxWSServer_Fw_Base::ReadPostBody(TnyxWSConnectionServer* Connection) {
  const String lengthText = Trim(Connection->HeadersRequest()->GetValue("Content-Length"));
  const int64_t length = lengthText.empty() ? 0 : StrToInt64Def(lengthText, -1);
  if (length < 0 || length > MaxReadBufferSize)
    throw TnyxWSException(Format("Invalid Content-Length: %s", {lengthText}));
  if (length == 0) return String();
  TIdTCPConnection* tcp = Connection->TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return String();
  const uint64_t deadline = CurrentTicks() + uint64_t(std::max(Connection->HandshakeTimeOut, 1));
  while (io->InputBuffer()->Size() < length) {
    const uint64_t now = CurrentTicks();
    if (now >= deadline) throw TnyxWSException("Request body timed out.");
    if (!io->CheckForDataOnSource(int32_t(std::min<uint64_t>(deadline - now, INT_MAX))) &&
        (io->ClosedGracefully() || !io->Opened()))
      EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  }
  TIdBytes body;
  Connection->ReadBytes(body, int32_t(length));
  return String(body.begin(), body.end());
}

void TnyxWSServer_Fw_Base::DoXHRRequest(TnyxWSConnectionServer* Connection, TStream* aBody, int32_t aStreamId) {
  const String guid = StringReplace(Connection->GetURL(), "/nyx/xhr/", "", {rfReplaceAll});
  if (guid.empty()) return;
  TnyxRef<TnyxWSConnection> target = GetConnectionByGuid(guid);
  if (!target) return;
  String text;
  if (Connection->Transport() != trpHTTP2) {
    text = ReadPostBody(Connection);
  } else if (aBody) {
    TIdBytes bytes;
    aBody->SetPosition(0);
    aBody->ReadBytes(bytes, aBody->Size());
    text.assign(bytes.begin(), bytes.end());
  }
  if (target->OnMessage) target->OnMessage(target.Get(), text);
  Connection->WriteHTTPResponse(String(), "text/html", aStreamId, nullptr);
}

void TnyxWSServer_Fw_Base::DoProtocolRequest(TnyxWSConnectionServer*, TStream*, int32_t) {}

// ---- release ----

void TnyxWSServer_Fw_Base::DoDisconnectTCP(TnyxWSConnectionServer* Connection) {
  if (TIdTCPConnection* tcp = Connection ? Connection->TCPConnection() : nullptr) tcp->Disconnect(false);
}

void TnyxWSServer_Fw_Base::DoReleaseConnection(TIdContext* AContext) {
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  if (!connection) return;
  if (TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr)
    io->InputBuffer()->Clear();
  SetContextConnection(AContext, nullptr);
  DoDisconnectTCP(connection);
  connection->DetachTCPConnection();
  connection->Free();
}

// ---- TnyxWSHTTPCustomServer ----

bool TnyxWSHTTPCustomServer::ExecuteContext(TIdContext* AContext) {
  // With the dispatcher: one pass, then whether the socket is still open.
  if (OnExecute) return TIdCustomTCPServer::ExecuteContext(AContext);
  return TIdCustomHTTPServer::ExecuteContext(AContext);
}

void TnyxWSHTTPCustomServer::DoConnect(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext->Connection();
  if (auto* tls = tcp ? dynamic_cast<TIdSSLIOHandlerSocketBase*>(tcp->IOHandler()) : nullptr) {
    const uint16_t port = AContext->Binding() ? AContext->Binding()->Port() : 0;
    const bool useSSL = DoQueryHTTPSSLPort(port);
    if (useSSL) {
      // A peer that connects and stays silent holds this thread no longer
      // than the handshake time-out (the session's writes get the
      // component's send time-out afterwards).
      const int32_t readTimeout = tls->ReadTimeout;
      tls->ReadTimeout = std::max(HandshakeTimeOut, 1);
      auto restore = OnScopeExit([tls, readTimeout] { tls->ReadTimeout = readTimeout; });
      tls->SetPassThrough(false);
    } else {
      tls->SetPassThrough(true);
    }
  }
  TIdHTTPServer::DoConnect(AContext);
}

bool TnyxWSHTTPCustomServer::DoQueryHTTPSSLPort(uint16_t aPort) {
  if (!OnQueryHTTPSSLPort) return true;
  bool useSSL = false;
  OnQueryHTTPSSLPort(aPort, useSSL);
  return useSSL;
}

void TnyxWSHTTPCustomServer::Startup() {
  TIdHTTPServer::Startup();
  if (OnStartup) OnStartup(this);
}

void TnyxWSHTTPCustomServer::Shutdown() {
  TIdHTTPServer::Shutdown();
  if (OnShutdown) OnShutdown(this);
}

// ---- TnyxWSHTTPServer ----

TnyxWSHTTPServer::TnyxWSHTTPServer(TComponent* AOwner) : TnyxWSServer_Fw_Base(AOwner) {
  SetPort(80);
  HTTPServer()->ServerSoftware = "nyxWebSockets 4.6.1";
}

TnyxWSHTTPServer::~TnyxWSHTTPServer() = default;

void TnyxWSHTTPServer::BeforeDestruction() {
  TnyxWSServer_Fw_Base::BeforeDestruction();
  if (FHTTPServer) {
    TnyxWSHTTPCustomServer* server = FHTTPServer;
    FHTTPServer = nullptr;
    server->Free();
  }
}

void TnyxWSHTTPServer::SetActive(bool aValue) {
  if (aValue && GetTCPServer()) HTTPServer()->HandshakeTimeOut = HandshakeTimeOut;
  TnyxWSServer_Fw_Base::SetActive(aValue);
}

TIdCustomTCPServer* TnyxWSHTTPServer::GetTCPServer() {
  if (!FHTTPServer && !IsDestroying()) {
    FHTTPServer = new TnyxWSHTTPCustomServer(nullptr);
    // A burst of browsers or reconnecting clients must not find the accept
    // queue full (the framework's default is 15).
    FHTTPServer->ListenQueue = 1024;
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

void TnyxWSHTTPServer::DoConfigureConnection(TnyxWSConnectionServer* Connection) {
  Connection->MaxHeadSize = MaxHeadSize;
  Connection->HandshakeTimeOut = HandshakeTimeOut;
}

String TnyxWSHTTPServer::DocumentRoot() {
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\') &&
      FDocumentRoot.size() > 1)
    FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TnyxWSHTTPServer::OnServerDisconnectEvent(TIdContext* AContext) {
  TnyxWSServer_Fw_Base::OnServerDisconnectEvent(AContext);
  // A connection that never became Enabled raised no events: it goes here.
  if (TnyxWSConnectionServer* connection = ContextConnection(AContext)) {
    SetContextConnection(AContext, nullptr);
    connection->DetachTCPConnection();
    connection->Free();
  }
}

void TnyxWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TIdTCPConnection* tcp = AContext->Connection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) return;
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  const bool queues = connection && QueuesSomething(*connection->QueueOptions());
  // The one wait of a pass: for input, also while a first request read in
  // steps has some but needs more (then within its time).
  const bool firstWaits = connection && !connection->Enabled() && connection->FirstRequestWaits;
  bool paused = false;
  if (io->InputBufferIsEmpty() || firstWaits) {
    const bool idle = connection && connection->Enabled() && !queues;
    // An idle connection holds no receive storage while it waits.
    if (idle) io->InputBuffer()->ReleaseStorage();
    int64_t wait = idle ? cWSIdleWait : Options()->ReadTimeOut();
    if (firstWaits)
      wait = std::min<int64_t>(wait, int64_t(std::max(HandshakeTimeOut, 0)) -
                                         int64_t((CurrentTicks() - connection->AcceptTicks)));
    const int32_t before = io->InputBuffer()->Size();
    if (wait > 0) io->CheckForDataOnSource(int32_t(wait));
    paused = io->InputBuffer()->Size() == before;
  }
  if (!connection || connection->Disconnected()) {
    io->InputBuffer()->Clear();
    tcp->Disconnect(false);
    return;
  }
  if (queues) DoFlushQueues(connection);
  if (io->InputBufferIsEmpty()) {
    if (connection->Enabled()) return;
    // Nothing yet from a new socket: it has HandshakeTimeOut for its first
    // request, however it keeps silent.
    if (CurrentTicks() - connection->AcceptTicks >= uint64_t(std::max(HandshakeTimeOut, 0))) {
      DoReleaseConnection(AContext);
      return;
    }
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
    const bool late = (CurrentTicks() - connection->AcceptTicks) >= uint64_t(std::max(HandshakeTimeOut, 0));
    const char* timeOut = FirstRequestStep(AContext, connection, paused || late);
    connection->FirstRequestWaits = timeOut != nullptr;
    if (timeOut && late) {
      connection->FirstRequestWaits = false;
      throw TnyxWSException(timeOut);
    }
  } catch (const EIdSilentException&) {
    throw;
  } catch (const Exception& e) {
    DoError(connection, e.Message());
    if (ContextConnection(AContext) == connection && !connection->Enabled()) DoReleaseConnection(AContext);
  }
}

void TnyxWSHTTPServer::TakeUnknownInput(TIdContext* AContext, TnyxWSConnectionServer* Connection) {
  const auto view = AContext->Connection()->IOHandler()->InputBuffer()->View();
  TIdHeaderList* headers = Connection->HeadersRequest();
  headers->Clear();
  String text(view.begin(), view.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == String::npos) end = text.size();
    String line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    headers->Add(line);
    start = end + 1;
  }
}

const char* TnyxWSHTTPServer::FirstRequestStep(TIdContext* AContext, TnyxWSConnectionServer* Connection,
                                               bool aPaused) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  // Whether this is an HTTP request shows in its first bytes.
  const std::optional<bool> isHTTP = LooksLikeHTTP(io->InputBuffer()->View());
  if (!isHTTP) return RSWSErrorHeadTimeOut;
  if (!*isHTTP) {
    // Not HTTP: the input is complete when it pauses.
    if (!aPaused && io->InputBuffer()->Size() <= MaxReadBufferSize) return "";
    TakeUnknownInput(AContext, Connection);
    RouteFirstRequest(AContext, Connection, false);
    return nullptr;
  }
  // The whole head, left in the buffer until a row takes it: a plain HTTP
  // request is read again by the HTTP server. Rows that take it consume
  // exactly the head, so a Hixie-76 key and pipelined bytes stay.
  if (!Connection->FeedRequestHead()) return RSWSErrorHeadTimeOut;
  // What the head announces after it is here before it is answered: the
  // 8 bytes of a Hixie-76 key and an XHR post's body.
  const size_t after = size_t(io->InputBuffer()->Size()) - Connection->PendingHead();
  const TIdHeaderList& lines = *Connection->HeadersRequest();
  const String first = lines.Count() > 0 ? lines[0] : String();
  if (TextMatchesMask(first, "GET *") && !lines.GetValue("Sec-WebSocket-Key1").empty() &&
      !lines.GetValue("Sec-WebSocket-Key2").empty() && after < 8)
    return RSWSErrorKey3;
  if (TextMatchesMask(first, "POST /nyx/xhr/*")) {
    const int64_t length = StrToInt64Def(Trim(lines.GetValue("Content-Length")), 0);
    // A length out of range is refused when the body is read.
    if (length > 0 && length <= MaxReadBufferSize && after < uint64_t(length)) return "Request body timed out.";
  }
  RouteFirstRequest(AContext, Connection, true);
  return nullptr;
}

void TnyxWSHTTPServer::RouteFirstRequest(TIdContext* AContext, TnyxWSConnectionServer* Connection, bool aIsHTTP) {
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  TIdHeaderList& lines = *Connection->HeadersRequest();
  const String first = lines.Count() > 0 ? lines[0] : String();
  auto anyLine = [&](auto&& pred) {
    for (int i = 0; i < lines.Count(); ++i)
      if (pred(lines[i])) return true;
    return false;
  };
  const bool isGET = TextMatchesMask(first, "GET *");

  // 1. WebSocket upgrade.
  if (aIsHTTP && isGET && TextMatchesMask(first, "*HTTP/1.*") &&
      anyLine([](const String& l) { return ContainsTextNoCase(l, "Upgrade: websocket"); })) {
    Connection->ConsumeRequestHead();
    DoUpgrade(Connection);
    return;
  }
  // 2. Session login.
  if (isGET && ContainsTextNoCase(first, "GET /nyx/req/auth/session/") && Authentication()->Enabled &&
      Authentication()->Session()->Enabled) {
    Connection->ConsumeRequestHead();
    Connection->DoSessionResponse(RequestTarget(first));
    DoReleaseConnection(AContext);
    return;
  }
  // 3, 4. Fall-back posts.
  if (TextMatchesMask(first, "POST /nyx/xhr/*")) {
    Connection->SetTransport(trpHTTP);
    Connection->ConsumeRequestHead();
    DoXHRRequest(Connection, nullptr, 0);
    DoReleaseConnection(AContext);
    return;
  }
  if (TextMatchesMask(first, "POST /nyx/protocol/*")) {
    Connection->SetTransport(trpHTTP);
    Connection->ConsumeRequestHead();
    DoProtocolRequest(Connection, nullptr, 0);
    DoReleaseConnection(AContext);
    return;
  }
  // 7. Built-in files.
  if (DoBuiltInFiles(Connection, isGET ? first : String(), 0, false)) {
    Connection->ConsumeRequestHead();
    DoReleaseConnection(AContext);
    return;
  }
  // 8. Flash policy.
  String policy = first;
  while (!policy.empty() && policy.back() == '\0') policy.pop_back();
  if (policy == "<policy-file-request/>") {
    Connection->SetTransport(trpFlash);
    lines.Clear();
    io->InputBuffer()->Clear();
    if (FallBack()->Flash()->Enabled) {
      String answer = "<cross-domain-policy><allow-access-from domain=\"" + FallBack()->Flash()->Domain +
                      "\" to-ports=\"" + FallBack()->Flash()->Ports + "\" /></cross-domain-policy>";
      answer.push_back('\0');
      io->WriteLn(answer);
    } else {
      DoReleaseConnection(AContext);
    }
    return;
  }
  // 9. Server-sent events.
  if (anyLine([](const String& l) { return l == "Accept: text/event-stream"; })) {
    Connection->ConsumeRequestHead();
    DoServerSentEvents(AContext, Connection);
    return;
  }
  // 10. Plain HTTP.
  if (aIsHTTP && TextMatchesMask(first, "*HTTP/1.*")) {
    Connection->SetTransport(trpHTTP);
    DoExecuteHTTP(AContext, Connection);
    DoReleaseConnection(AContext);
    return;
  }
  // 11. Anything else.
  if (DoUnknownProtocol(Connection)) {
    // Raw bytes, unless the handler chose a transport: never read as frames.
    if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpTCP);
    Connection->SetEnabled(true);
    OnServerUpdateEvent(Connection, 1);
    Connection->ReadData(false);
  } else {
    DoReleaseConnection(AContext);
  }
}

void TnyxWSHTTPServer::DoUpgrade(TnyxWSConnectionServer* Connection) {
  const String secret = WatchDogMonitorSecret();
  if (WatchDog()->Enabled && WatchDog()->Monitor()->Enabled && !secret.empty() &&
      TextMatchesMask(Connection->HeadersRequest()->Strings(0), "*/" + secret + "*"))
    Connection->SetIsInternal(true);
  if (Authentication()->Enabled) ServerAuthentication().AuthenticateUpgrade(Connection);
  // Not Enabled yet: this runs the handshake from the head already read.
  Connection->ReadData(true);
}

void TnyxWSHTTPServer::DoServerSentEvents(TIdContext* AContext, TnyxWSConnectionServer* Connection) {
  Connection->SetTransport(trpSSE);
  if (!FallBack()->ServerSentEvents()->Enabled) {
    DoReleaseConnection(AContext);
    return;
  }
  Connection->DoProtocolFromURL();
  DoNotifyConnect(Connection);
  Connection->WriteSSE("retry: " + IntToStr(int64_t(FallBack()->ServerSentEvents()->Retry) * 1000));
  Connection->WriteSSE(Connection->Guid());
  Connection->WriteSSE(Connection->Guid());
  Connection->SetEnabled(true);
}

void TnyxWSHTTPServer::DoExecuteHTTP(TIdContext* AContext, TnyxWSConnectionServer*) {
  FHTTPServer->DoExecuteHTTP(AContext);
}

// ---- the HTTP/1.1 chain ----

void TnyxWSHTTPServer::OnCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
  DoCommand(AContext, ARequestInfo, AResponseInfo, true);
}

void TnyxWSHTTPServer::OnCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo) {
  DoCommand(AContext, ARequestInfo, AResponseInfo, false);
}

bool TnyxWSHTTPServer::DoCommand(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                 TIdHTTPResponseInfo* AResponseInfo, bool aDocumentRoot) {
  TnyxWSConnectionServer* connection = ContextConnection(AContext);
  if (connection && !DoHTTPAuthentication(connection, ARequestInfo, AResponseInfo)) return false;
  if (aDocumentRoot && DoDocumentRoot(AContext, ARequestInfo, AResponseInfo)) return true;
  const TIdHTTPCommandEvent& handler = aDocumentRoot ? OnCommandGet : OnCommandOther;
  if (handler) {
    handler(AContext, ARequestInfo, AResponseInfo);
    if (connection) DoAltSvcHeader(connection, AResponseInfo);
  }
  return true;
}

bool TnyxWSHTTPServer::DoHTTPAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo) {
  if (Authentication()->Enabled && Authentication()->Basic()->Enabled &&
      !DoBasicAuthentication(Connection, ARequestInfo, AResponseInfo)) {
    // The response record adds "WWW-Authenticate: Basic realm=..." to a 401
    // with a realm.
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->SetCloseConnection(true);
    return false;
  }
  TnyxHTTPResponse api;
  if (DoHTTPRequestAPI(ARequestInfo->Command, ARequestInfo->Document, api, ARequestInfo->PostStream,
                       ARequestInfo->QueryParams)) {
    AResponseInfo->ContentText = api.Content;
    AResponseInfo->SetResponseNo(api.Code);
    AResponseInfo->SetContentType(api.ContentType);
    DoAltSvcHeader(Connection, AResponseInfo);
    return false;
  }
  return true;
}

bool TnyxWSHTTPServer::DoBasicAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
  bool authenticated = false;
  if (ARequestInfo->AuthExists) {
    TStringList* users = Authentication()->AuthUsers();
    const int index = users->IndexOfName(ARequestInfo->AuthUsername);
    authenticated = index >= 0 && SecretsEqual(users->ValueFromIndex(index), ARequestInfo->AuthPassword);
    if (!authenticated && OnAuthentication)
      OnAuthentication(Connection, ARequestInfo->AuthUsername, ARequestInfo->AuthPassword, authenticated);
  }
  if (!authenticated) AResponseInfo->AuthRealm = "nyxWebSockets 4.6.1";
  return authenticated;
}

namespace {

// The document's path below the root, or nothing when it would leave it: a
// ".." segment (the server has decoded "%2e%2e" already), a NUL, or a link
// that resolves outside the root.
std::optional<std::filesystem::path> PathUnderRoot(const String& aRoot, const String& aDocument) {
  std::vector<String> segments;
  size_t start = 0;
  for (;;) {
    const size_t cut = aDocument.find_first_of("/\\", start);
    segments.push_back(aDocument.substr(start, cut == String::npos ? String::npos : cut - start));
    if (cut == String::npos) break;
    start = cut + 1;
  }
  std::filesystem::path relative;
  for (const String& segment : segments) {
    if (segment == "..") return std::nullopt;
    if (segment.empty() || segment == ".") continue;
    if (segment.find('\0') != String::npos) return std::nullopt;
    relative /= segment;
  }
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(aRoot, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path file = std::filesystem::weakly_canonical(root / relative, ec);
  if (ec) return std::nullopt;
  // A link inside the root may point anywhere: the resolved path decides.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return std::nullopt;
  return file;
}

}  // namespace

bool TnyxWSHTTPServer::DoDocumentRoot(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo) {
  const String root = DocumentRoot();
  if (root.empty()) return false;
  const std::optional<std::filesystem::path> path = PathUnderRoot(root, ARequestInfo->Document);
  if (!path) {
    AResponseInfo->SetResponseNo(404);
    return true;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  auto stream = std::make_unique<TMemoryStream>();
  stream->LoadFromFile(path->string());
  stream->SetPosition(0);
  AResponseInfo->CharSet = Charset;
  AResponseInfo->SetContentType(HTTPServer()->MIMETable().GetFileMIMEType(path->string()));
  AResponseInfo->SetContentStream(stream.release());
  return true;
}

void TnyxWSHTTPServer::DoAltSvcHeader(TnyxWSConnectionServer* Connection, TIdHTTPResponseInfo* AResponseInfo) {
  if (Connection && !Connection->AltSvc.empty()) AResponseInfo->CustomHeaders().Add(Connection->AltSvc);
}

void TnyxWSHTTPServer::OnParseAuthenticationEvent(TIdContext* AContext, const String& AAuthType,
                                                  const String& AAuthData, String& VUsername, String& VPassword,
                                                  bool& VHandled) {
  // No bearer-token validator is attached: every other scheme is the
  // application's.
  if (OnUnknownAuthentication) {
    TnyxWSConnectionServer* connection = ContextConnection(AContext);
    OnUnknownAuthentication(connection, AAuthType, AAuthData, VUsername, VPassword, VHandled);
  }
}

}  // namespace nyx
