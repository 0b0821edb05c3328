// The WebSocket server components.
//
// TnyxWSServer_Fw_Base is the server core over a framework threaded TCP
// server that the derived class supplies (GetTCPServer): it turns every
// accepted socket into a TnyxWSConnectionServer, wires its events to the
// component, broadcasts and writes by GUID, runs the heartbeat and watchdog
// timers, and starts, stops and restarts itself on a helper thread.
// TnyxWSHTTPServer is the component applications use: one port answers
// WebSocket upgrades, the built-in browser files and the fall-back
// transports (server-sent events with long-polling posts).
//
// Ownership: the context's Data holds the connection's creator reference
// from the accept until its disconnect is handled; the connection index,
// groups, queued events and broadcast snapshots hold references of their
// own (toolkit/nyxSocket_Classes.h), so a connection outlives every
// holder's use of it.
//
// Threads and writes. Each connection is read by its own framework thread,
// or, with IOHandlerOptions.IOHandlerType iohIOCP or iohEPOLL, by the event
// engine's threads. Broadcasts take a snapshot of the matching connections
// under the context list's lock and write after leaving it; the message is
// framed once (and, for permessage-deflate peers with the same settings,
// compressed once) for every member. Writes never wait on a peer: what the
// socket does not take goes to the connection's outbound queue, sent on by
// the write poller. A queue that stands still for Options.WriteTimeOut (or,
// when that is 0, Options.SafetyWriteTimeOut, 60 s) or grows past its
// high-water mark ends that connection; the writer goes on with the others.
// A close from another thread shuts the socket down; its own thread closes
// it.
//
// Load balancer. With LoadBalancer.Enabled the server keeps a relay client
// (ClientLoadBalancer, websocket/nyxWebSocket_LoadBalancer_Client.h) to an
// external balancer, held by the server's relay
// (websocket/nyxWebSocket_Server_LoadBalancer.h), started on a helper thread
// with the server and stopped with it. On each connect it registers: its
// data, its bindings, every live connection, then the ready text; connects
// and disconnects are announced as they are delivered. Broadcasts go to the
// balancer only, and reach this server's connections when the balancer
// sends them back; a write for a Guid that is not here goes to the
// balancer. While the balancer is not connected (down, dropped, or dropped
// as stalled after the relay's WriteTimeout) broadcasts are delivered here
// instead, so the server goes on serving its own connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/nyxIdContext.h"
#include "framework/nyxFw_IOHandler_IO.h"
#include "framework/nyxFw_IOHandler_IO_Server.h"
#include "framework/nyxIdCustomTCPServer.h"
#include "http/nyxIdHTTPServer.h"
#include "platform/SmallLock.h"
#include "platform/Threads.h"
#include "toolkit/nyxIdSSL.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_Component_Client.h"
#include "websocket/nyxWebSocket_Component_Server.h"
#include "websocket/nyxWebSocket_DocumentRoot.h"
#include "websocket/nyxWebSocket_LogFile.h"
#include "websocket/nyxWebSocket_RequestPipeline.h"
#include "websocket/nyxWebSocket_Server_Auth.h"
#include "websocket/nyxWebSocket_Server_Engine.h"
#include "websocket/nyxWebSocket_Server_Groups.h"
#include "websocket/nyxWebSocket_Server_LoadBalancer.h"
#include "websocket/nyxWebSocket_Server_Options.h"
#include "websocket/nyxWebSocket_Server_Router.h"

namespace nyx {

// A forward target that is this server itself.
NYX_DECLARE_EXCEPTION(EnyxForwardLoop, Exception);

inline constexpr const char* RSWSConnectionRejected = "Connection rejected by server.";
inline constexpr const char* RSWSIOHandlerNotAvailable = "The IOHandler %s is not available.";
inline constexpr const char* RSWSHeartBeatTimeout = "HeartBeat Timeout exceeded.";
inline constexpr const char* RSWSBasicRealm = "WWW-Authenticate: Basic realm=\"nyxWebSockets 4.6.1\"";

using TnyxWSOnTCPConnect = std::function<void(TnyxWSConnection* Connection, bool& Accept)>;
using TnyxWSOnBeforeHeartBeat = std::function<void(TObject* Sender, TnyxWSConnection* Connection, bool& Handled)>;
// May supply the server's TLS handler (left nullptr: the component makes it).
using TnyxWSOnSSLGetHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler)>;
using TnyxWSOnSSLAfterCreateHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase* aHandler)>;
using TnyxWSOnSSLALPNSelect = std::function<void(TObject* Sender, TStrings* aProtocols, String& aProtocol)>;

class TnyxWSLoadBalancerClient;

class TnyxWSServer_Fw_Base : public TnyxWSComponent_Server {
  NYX_CLASSNAME(TnyxWSServer_Fw_Base)
 public:
  explicit TnyxWSServer_Fw_Base(TComponent* AOwner = nullptr);
  ~TnyxWSServer_Fw_Base() override;
  // Deactivates and stops the timers while the object is whole.
  // Start, Stop and ReStart threads still running end first: they read the
  // component's state, which freeing begins by changing.
  void FreeInstance() override;
  void BeforeDestruction() override;

  // ---- options ----
  TnyxWSServerGroups* Groups();
  virtual TnyxWSThrottle* Throttle();
  virtual void SetThrottle(const TnyxWSThrottle& aValue) { Throttle()->Assign(&aValue); }
  TnyxWSOptionsServer* Options() const { return FOptions.get(); }
  void SetOptions(const TnyxWSOptionsServer& aValue) { FOptions->Assign(&aValue); }
  TnyxWSSecurity_Options* SecurityOptions() const { return FSecurityOptions.get(); }
  // Extensions() is read when the application starts the server
  // (SetActive(true), Start()); while it runs, SetExtensions is the way to
  // change what new connections get (a write through Extensions() then
  // waits for the next SetExtensions or start). Any thread, any time.
  void SetExtensions(const TnyxWSExtensions& aValue) override;
  void SetSecurityOptions(const TnyxWSSecurity_Options& aValue) { FSecurityOptions->Assign(&aValue); }
  TnyxWSQueueServer_Options* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TnyxWSQueueServer_Options& aValue) { FQueueOptions->Assign(&aValue); }
  TnyxWSSSL_Options* SSLOptions() const { return FEngine.SSLOptions(); }
  virtual void SetSSLOptions(const TnyxWSSSL_Options& aValue) { SSLOptions()->Assign(&aValue); }
  TnyxHTTPUploadFilesServer* HTTPUploadFiles() const { return FHTTPUploadFiles.get(); }
  void SetHTTPUploadFiles(const TnyxHTTPUploadFilesServer& aValue) { FHTTPUploadFiles->Assign(&aValue); }
  TnyxWSHTTP2Server_Options* HTTP2Options() const { return FHTTP2Options.get(); }
  void SetHTTP2Options(const TnyxWSHTTP2Server_Options& aValue) { FHTTP2Options->Assign(&aValue); }
  TnyxWSThreadPool_Options* ThreadPoolOptions() const { return FEngine.ThreadPoolOptions(); }
  virtual void SetThreadPoolOptions(const TnyxWSThreadPool_Options& aValue) { ThreadPoolOptions()->Assign(&aValue); }
  TnyxWSIOHandler_Options* IOHandlerOptions() const { return FEngine.IOHandlerOptions(); }
  virtual void SetIOHandlerOptions(const TnyxWSIOHandler_Options& aValue) { IOHandlerOptions()->Assign(&aValue); }
  TnyxWSAuthenticationServer_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TnyxWSAuthenticationServer_Options& aValue) { FAuthentication->Assign(&aValue); }
  TnyxWSFallBack_Options* FallBack() const { return FFallBack.get(); }
  void SetFallBack(const TnyxWSFallBack_Options& aValue) { FFallBack->Assign(&aValue); }
  TnyxWSLoadBalancerServer_Options* LoadBalancer() const { return FLoadBalancerRelay.Options(); }
  void SetLoadBalancer(const TnyxWSLoadBalancerServer_Options& aValue) { LoadBalancer()->Assign(&aValue); }
  // The relay client to the balancer, made on first use (nullptr once the
  // component is being freed).
  TnyxWSLoadBalancerClient* ClientLoadBalancer();
  // The session list and credential checks of the upgrade requests.
  TnyxWSServerAuthentication& ServerAuthentication() { return *FServerAuthentication; }

  bool UseNagle = false;
  int64_t MaxReadBufferSize = 1024000;

  // The inner server's.
  uint16_t Port();
  void SetPort(uint16_t aValue);
  TIdSocketHandles* Bindings();
  int32_t MaxConnections();
  void SetMaxConnections(int32_t aValue);
  // Contexts of the inner server.
  int32_t Count();

  // TLS on the ports OnQuerySSLPortEvent accepts (SSLOptions.Port, or every
  // port when it is 0), through the OpenSSL server handler made here. The
  // handshake runs on the connection's thread, bounded by HandshakeTimeOut.
  bool SSL();
  virtual void SetSSL(bool aValue);
  // The TLS server handler (owned), or nullptr.
  TIdServerIOHandlerSSLBase* HandlerSSL() const { return FEngine.HandlerSSL(); }
  bool ThreadPool();
  virtual void SetThreadPool(bool aValue);
  // The event engine's server handler while IOHandlerOptions.IOHandlerType
  // (iohIOCP, or iohEPOLL, the same engine here) has the server run on it;
  // nullptr otherwise.
  TnyxIdServerIOHandlerIO* EngineIOHandler() const { return FEngine.EngineIOHandler(); }
  bool Active();
  virtual void SetActive(bool aValue);
  // The secret of the self-connecting watchdog monitor: 32 hexadecimal
  // digits made at each start-up, empty while stopped.
  String WatchDogMonitorSecret() const;

  // ---- events ----
  TnyxWSOnTCPConnect OnTCPConnect;
  TnyxWSOnBeforeHeartBeat OnBeforeHeartBeat;
  std::function<void(TObject* Sender)> OnStartup;
  std::function<void(TObject* Sender)> OnShutdown;
  TnyxWSAuthenticationEvent OnAuthentication;
  TnyxWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TnyxWSOnSSLGetHandler OnSSLGetHandler;
  TnyxWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TnyxWSOnSSLALPNSelect OnSSLALPNSelect;
  // The relay connection to the balancer came, went, or failed; on the
  // relay's read thread (or the thread that met the failure).
  std::function<void(TnyxWSConnection* Connection)> OnLoadBalancerConnect;
  std::function<void(TnyxWSConnection* Connection, int32_t Code)> OnLoadBalancerDisconnect;
  std::function<void(TObject* Sender, const String& Error)> OnLoadBalancerError;

  // ---- writing ----
  using TnyxWSComponent_Server::Broadcast;
  using TnyxWSComponent_Server::WriteData;
  void Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol, const String& Exclude,
                 const String& Include) override;
  void Broadcast(TStream* aStream, const String& aChannel, const String& aProtocol, const String& Exclude,
                 const String& Include, int32_t aSize, TwsStreaming aStreaming) override;
  bool WriteData(const String& aGuid, const String& aMessage) override;
  // A connection that is not here: with the balancer on, the write goes to
  // it and the result says whether it was handed over.
  bool WriteData(const String& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming) override;
  void Broadcast(const String& aMessage) { Broadcast(aMessage, "", "", "", ""); }
  void Ping(const String& aText) { DoPingAll(aText); }
  // Every live connection is closed (shut down when another thread reads
  // it); one failure does not stop the others.
  void DisconnectAll();

  // ---- connections ----
  TnyxRef<TnyxWSConnection> GetConnectionByGuid(const String& aGuid);
  // An empty reference when Index is not below Count.
  TnyxRef<TnyxWSConnection> GetConnectionByIndex(int32_t Index);
  void LockList() override;
  void UnLockList() override;
  // The enabled connections now, each held (Enabled and not Disconnected).
  std::vector<TnyxRef<TnyxWSConnectionServer>> Snapshot();

  // ---- start and stop on a helper thread ----
  void Start();
  void Stop();
  void ReStart();

  void OnServerAuthenticationEvent(TnyxWSConnection* Connection, const String& aUser, const String& aPassword,
                                   bool& Authenticated);

  // ---- heartbeat and watchdog ----
  void OnHeartBeatEvent(TObject* Sender) override;
  void OnHeartBeatExceptionEvent(TObject* Sender, const Exception& E) override;
  void OnHeartBeatTimeoutEvent(TObject* Sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, const Exception& E) override;
  void OnWatchDogEvent(TObject* Sender) override;
  void OnWatchDogExceptionEvent(TObject* Sender, const Exception& E) override;
  // Connects to the server's own first binding (127.0.0.1 or ::1 for an
  // unspecified address) with a private client that the request line's
  // secret marks internal; a connect that fails within
  // WatchDog.Monitor.Timeout seconds restarts the server. Nothing without
  // a secret (not started). False when it restarted.
  virtual bool DoWatchDogMonitor();

  void Loaded() override;

  // With the balancer on, the notice of the connection follows (connect)
  // or goes before (disconnect) the delivery.
  void DoNotifyConnect(TnyxWSConnection* Connection) override;
  void DoNotifyDisconnect(TnyxWSConnection* Connection) override;

 protected:
  virtual TIdCustomTCPServer* GetTCPServer() = 0;

  // ---- the load balancer ----
  // The relay connection is up: OnLoadBalancerConnect, then the
  // registration (data, bindings, connections, ready).
  virtual void DoLoadBalancerConnect(TnyxWSConnection* Connection);
  virtual void DoLoadBalancerDisconnect(TnyxWSConnection* Connection, int32_t Code);
  virtual void DoLoadBalancerError(TnyxWSConnection* Connection, const String& Error);
  virtual void DoLoadBalancerException(TnyxWSConnection* Connection, const Exception& E);
  // The client-connection notice of a connection.
  virtual void DoLoadBalancerClientConnection(TnyxWSConnection* Connection, bool aActive, String& aText);
  virtual void DoLoadBalancerServerData();
  // With AutoRegisterBindings one notice per listening binding, then one per
  // entry of LoadBalancer.Bindings that reads as scheme:host:port.
  virtual void DoLoadBalancerBindings();
  virtual void DoLoadBalancerConnections();
  virtual void DoLoadBalancerReady();
  // What the balancer sends back: written to the connection here, never
  // relayed again.
  virtual bool DoWriteDataGuid(const String& aGuid, const String& aText);
  virtual bool DoWriteDataGuid(const String& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
  virtual void DoBroadcastText(const String& aText, const String& aChannel, const String& aProtocol,
                               const String& aExclude, const String& aInclude);
  virtual void DoBroadcastStream(TStream* aStream, const String& aChannel, const String& aProtocol,
                                 const String& aExclude, const String& aInclude, int32_t aSize,
                                 TwsStreaming aStreaming);
  // The relay, when the balancer is on and its connection is up.
  TnyxWSLoadBalancerClient* ReadyLoadBalancer();
  void StartLoadBalancer();
  void StopLoadBalancer();
  // The relay client's events to the hooks above.
  void WireLoadBalancer(TnyxWSLoadBalancerClient& aClient);

  // ---- the inner server's events ----
  virtual void OnServerConnectEvent(TIdContext* AContext);
  // Settings a subclass adds to a new connection, before its handshake.
  virtual void DoConfigureConnection(TnyxWSConnectionServer* Connection) { (void)Connection; }
  virtual void OnServerDisconnectEvent(TIdContext* AContext);
  virtual void OnServerExecuteEvent(TIdContext* AContext);
  virtual void OnServerExceptionEvent(TIdContext* AContext, const Exception& AException);
  virtual void OnServerStartupEvent(TObject* Sender);
  virtual void OnServerShutdownEvent(TObject* Sender);
  virtual void OnServerUpdateEvent(TnyxWSConnection* Connection, int32_t aType);

  // ---- TLS ----
  // The key's password: SSLOptions.Password.
  virtual void OnGetPasswordEvent(String& aPassword);
  virtual void OnQuerySSLPortEvent(uint16_t aPort, bool& UseSSL);
  // Makes the TLS server handler from SSLOptions (OnSSLGetHandler may
  // supply it); raises for an I/O handler type this system lacks.
  virtual void DoCreateSSLHandler(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler);
  // "h2" when HTTP2Options.Enabled and the client offers it; otherwise
  // OnSSLALPNSelect decides.
  virtual void OnSSLALPNSelectEvent(TObject* Sender, TStrings* aProtocols, String& aProtocol);

  // ---- HTTP/2 ----
  // The client's preface is in the input buffer: the connection becomes an
  // HTTP/2 session (our SETTINGS go out) and reads what follows the preface.
  virtual void DoHTTP2Preface(TnyxWSConnectionServer* Connection);
  // One complete request of an HTTP/2 session (the subclass answers it).
  virtual void OnHTTP2RequestEvent(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders,
                                   const TIdBytes* aBody, uint32_t aStreamIdentifierRequest,
                                   uint32_t aStreamIdentifierPush, TStream* aPostStream);
  // The body sink of an HTTP/2 request, made when its HEADERS arrive (left
  // nullptr the session buffers the body), and the end of that body; the
  // sink is the session's until the done event, which frees it. A request
  // that ends before its body did has its sink freed without the event.
  virtual void OnHTTP2CreatePostStreamEvent(const std::vector<String>& aHeaders, TStream*& VPostStream);
  virtual void OnHTTP2DonePostStreamEvent(const std::vector<String>& aHeaders, TStream* aPostStream);
  // The HEADERS of a request with a body on stream aStream: the sink of its
  // body (OnHTTP2CreatePostStreamEvent here).
  virtual void OnHTTP2RequestHead(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders,
                                  uint32_t aStream, TStream*& VPostStream);
  // HTTP2Options.Settings into a new connection's session.
  void ConfigureHTTP2(TnyxWSConnectionServer* Connection);

  virtual void DoAuthenticationEvent(TnyxWSConnection* Connection, const String& aUser, const String& aPassword,
                                     bool& Authenticated);
  virtual void DoSendHTTPText(TnyxWSConnectionServer* Connection, const String& aText, const String& aContentType);
  virtual void DoHTTP401(TnyxWSConnectionServer* Connection);
  virtual void DoHTTP401JWT(TnyxWSConnectionServer* Connection);
  virtual void DoHTTP401Basic(TnyxWSConnectionServer* Connection);

  // ---- built-in files and fall-backs ----
  // Answers a GET of a built-in file by itself; true when answered.
  virtual bool DoBuiltInFiles(TnyxWSConnectionServer* Connection, const String& aRequestLine, int32_t aStreamId,
                              bool a404);
  // "/nyx/xhr/<guid>": the body is delivered as a text message of that
  // connection.
  virtual void DoXHRRequest(TnyxWSConnectionServer* Connection, TStream* aBody, int32_t aStreamId);
  // "/nyx/protocol/<name>/<path>": no protocol object here answers HTTP
  // requests, so nothing is answered.
  virtual void DoProtocolRequest(TnyxWSConnectionServer* Connection, TStream* aBody, int32_t aStreamId);
  // The request body of a fall-back post: Content-Length bytes from the
  // socket, at most MaxReadBufferSize (larger: TnyxWSException).
  String ReadPostBody(TnyxWSConnectionServer* Connection);

  // ---- release ----
  virtual void DoDisconnectTCP(TnyxWSConnectionServer* Connection);
  virtual void DoReleaseConnection(TIdContext* AContext);

  // ---- broadcasting ----
  enum TBroadcastKind : int32_t { bkText = 1, bkBinary = 2, bkPing = 4 };
  virtual void DoBroadcast(const String& aMessage, TStream* aStream, TBroadcastKind aKind, const String& aChannel,
                           const String& aProtocol, const String& Exclude, const String& Include, int32_t aSize,
                           TwsStreaming aStreaming);
  virtual void DoPingAll(const String& aText);

  // The server connection of a context, or nullptr.
  static TnyxWSConnectionServer* ContextConnection(TIdContext* AContext);
  // Data of a context is set and cleared under the context list's lock.
  void SetContextConnection(TIdContext* AContext, TnyxWSConnectionServer* aConnection);
  // Wires the inner server's events to this component.
  void WireTCPServer(TIdCustomTCPServer* aServer);
  void ApplySocketOptions(TIdContext* AContext);

 private:
  class TServerThread;
  void ApplyActive(bool aValue);
  void RunServerThread(const char* aMethod);
  void JoinServerThreads();
  // The extension settings accepted connections share until they negotiate.
  // Connections never read Extensions() itself, which the application may
  // write on its own thread without a lock: they read this copy, taken
  // under FSharedExtensionsLock when the application starts the server and
  // by each SetExtensions, so a change reaches connections accepted after it
  // and none before.
  std::shared_ptr<const TnyxWSExtensions> SharedExtensions();
  // A new copy of Extensions(); under FSharedExtensionsLock.
  void PublishExtensions();

  std::mutex FServerThreadsLock;
  std::vector<TThread*> FServerThreads;
  // One start or stop at a time: a watchdog restart on its helper thread
  // and the owner's stop must not tear down the same scheduler twice.
  // Taken before the component's lock, never after it.
  std::recursive_mutex FActiveLock;
  // A restart by the helper thread is under way (under FActiveLock): it
  // keeps the published extension settings.
  bool FRestarting = false;

  TOwned<TnyxWSServerGroups> FGroups;
  std::once_flag FGroupsOnce;
  TOwned<TnyxWSThrottle> FThrottle;
  std::once_flag FThrottleOnce;
  mutable std::mutex FSecretLock;
  String FWatchDogMonitorSecret;
  TOwned<TnyxWSOptionsServer> FOptions;
  TOwned<TnyxWSSecurity_Options> FSecurityOptions;
  TOwned<TnyxWSQueueServer_Options> FQueueOptions;
  bool FSSL = false;
  // The TLS handler, schedulers and event engine of the inner server.
  TnyxWSServerEngine FEngine;
  TOwned<TnyxHTTPUploadFilesServer> FHTTPUploadFiles;
  TOwned<TnyxWSHTTP2Server_Options> FHTTP2Options;
  bool FThreadPool = false;
  TOwned<TnyxWSAuthenticationServer_Options> FAuthentication;
  TOwned<TnyxWSFallBack_Options> FFallBack;
  TnyxWSServerLoadBalancer FLoadBalancerRelay;
  std::unique_ptr<TnyxWSServerAuthentication> FServerAuthentication;
  bool FActive = false;
  // The events every accepted connection gets, made once: a connection's
  // copies share them (no allocation per connection).
  struct TConnectionEvents {
    decltype(TnyxWSConnection::OnReceived) Received;
    decltype(TnyxWSConnection::OnUpdate) Update;
    decltype(TnyxWSConnection::OnHandshake) Handshake;
    decltype(TnyxWSConnection::OnSubscription) Subscription;
    decltype(TnyxWSConnection::OnUnSubscription) UnSubscription;
    TnyxWSOnHTTP2Request HTTP2Request;
  };
  TConnectionEvents FConnectionEvents;
  TSmallLock FSharedExtensionsLock;
  std::shared_ptr<const TnyxWSExtensions> FSharedExtensions;
};

// The HTTP/1.1 server inside TnyxWSHTTPServer. With OnExecute assigned
// (the component's dispatcher) a pass runs it; DoExecuteHTTP runs the HTTP
// request loop for a socket whose first request is plain HTTP.
class TnyxWSHTTPCustomServer : public TIdHTTPServer {
  NYX_CLASSNAME(TnyxWSHTTPCustomServer)
 public:
  using TIdHTTPServer::TIdHTTPServer;
  std::function<void(TObject* Sender)> OnStartup;
  std::function<void(TObject* Sender)> OnShutdown;
  std::function<void(uint16_t Port, bool& UseSSL)> OnQueryHTTPSSLPort;
  // How long a TLS handshake may take (ms), from the accept.
  int32_t HandshakeTimeOut = cWSDefaultHandshakeTimeOut;
  // The component's request steps (set by it; nullptr: the base's).
  TnyxWSRequestPipeline* Pipeline = nullptr;
  // The HTTP/1.1 request loop of one context, whatever OnExecute is.
  void DoExecuteHTTP(TIdContext* AContext) { TIdCustomHTTPServer::ExecuteContext(AContext); }
  // On the event engine: the requests the buffered input holds (see
  // TIdCustomHTTPServer::ServeBuffered).
  bool DoServeHTTPBuffered(TIdContext* AContext, TRequestState& AState, int32_t& AWakeAfter) {
    return ServeBuffered(AContext, AState, AWakeAfter);
  }

 protected:
  bool ExecuteContext(TIdContext* AContext) override;
  // A TLS socket handler starts TLS on the ports DoQueryHTTPSSLPort accepts,
  // before OnConnect.
  void DoConnect(TIdContext* AContext) override;
  virtual bool DoQueryHTTPSSLPort(uint16_t aPort);
  // The choice is DoQueryHTTPSSLPort's, made before the base's DoConnect
  // runs: the base's own query (TLS on 443 by default) must not overrule a
  // port it declined.
  bool DoQuerySSLPort(uint16_t /*aPort*/) override { return false; }
  bool DoAdmitRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) override;
  bool DoDispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) override;
  void Startup() override;
  void Shutdown() override;
};

class TnyxWSHTTPServer : public TnyxWSServer_Fw_Base {
  NYX_CLASSNAME(TnyxWSHTTPServer)

 public:
  explicit TnyxWSHTTPServer(TComponent* AOwner = nullptr);
  ~TnyxWSHTTPServer() override;
  void BeforeDestruction() override;
  void SetActive(bool aValue) override;

  // Passes without input after which a connection that never became
  // Enabled is dropped; 0 or less: never (the request head itself is bounded
  // in time by HandshakeTimeOut).
  int32_t ReadEmptySource = 0;
  int32_t ReadStartSSL = 10;
  // The largest request head, and how long the whole head may take (ms).
  int32_t MaxHeadSize = cWSDefaultMaxHeadSize;
  int32_t HandshakeTimeOut = cWSDefaultHandshakeTimeOut;
  // The character set given to files served from the document root.
  String Charset;
  // Files under it answer GET requests; empty: none. A trailing "/" is
  // dropped when read.
  String DocumentRoot();
  void SetDocumentRoot(const String& aValue) {
    FDocumentRoot = aValue;
    FDocumentRootDir.Open(DocumentRoot());
  }

  // ---- the inner server's settings ----
  TnyxWSHTTPCustomServer* HTTPServer() { return static_cast<TnyxWSHTTPCustomServer*>(GetTCPServer()); }
  bool AutoStartSession() { return HTTPServer()->AutoStartSession; }
  void SetAutoStartSession(bool aValue) { HTTPServer()->AutoStartSession = aValue; }
  bool KeepAlive() { return HTTPServer()->KeepAlive; }
  void SetKeepAlive(bool aValue) { HTTPServer()->KeepAlive = aValue; }
  bool ParseParams() { return HTTPServer()->ParseParams; }
  void SetParseParams(bool aValue) { HTTPServer()->ParseParams = aValue; }
  bool SessionState() { return HTTPServer()->SessionState(); }
  void SetSessionState(bool aValue) { HTTPServer()->SetSessionState(aValue); }
  int32_t SessionTimeOut() { return HTTPServer()->SessionTimeOut; }
  void SetSessionTimeOut(int32_t aValue) { HTTPServer()->SessionTimeOut = aValue; }
  TIdHTTPCustomSessionList* SessionList() { return HTTPServer()->SessionList(); }
  // The largest request body (413 past it); memory post streams are bounded
  // by it too.
  int64_t MaxBodySize() { return HTTPServer()->MaxBodySize; }
  void SetMaxBodySize(int64_t aValue) { HTTPServer()->MaxBodySize = aValue; }

  // ---- HTTP/2 push ----
  // GET responses for aPathMatch (the request's Document) on an HTTP/2
  // session promise aLinks when the client allows pushes. Fill before the
  // server starts.
  void PushPromiseAddPreLoadLinks(const String& aPathMatch, const std::vector<String>& aLinks);
  void PushPromiseRemovePreLoadLinks(const String& aPathMatch);

  // ---- forward proxy ----
  // Asked for every request on its head, before any body byte is read (the
  // record has the head's fields, no body, parameters or parsed
  // credentials yet): setting aForward's Enabled and URL replays the
  // request to URL + Document (and its query) and answers with what that
  // server answers. Targets that are this server's own listening address
  // and port are refused (508), and bodies both ways are bounded by
  // MaxBodySize. With the server's authentication on, a forward goes only
  // with credentials: an absolute-form target ("GET http://host/path", a
  // forward proxy's request) shows them in Proxy-Authorization (407 with
  // Proxy-Authenticate without them; the line is not passed on, the
  // client's Authorization is), any other target in Authorization as every
  // request to this server (401).
  std::function<void(TnyxWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                     TnyxWSServerForwardHTTP* aForward)>
      OnBeforeForwardHTTP;
  // Forwards go without the server's credentials, the target alone
  // deciding: for an application whose authentication guards its own pages
  // only. Off by default.
  bool ForwardUnauthenticated = false;
  // After a forward; aError is the failure (nullptr on success), whose
  // status (the target's, else 500; 508 for a loop) is in the response.
  std::function<void(TnyxWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                     TIdHTTPResponseInfo* AResponseInfo, const Exception* aError)>
      OnAfterForwardHTTP;

  // ---- HTTP events, on the connection's thread ----
  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;
  // Multipart uploads with HTTPUploadFiles StreamType pstFileStream and
  // RemoveBoundaries: the name and folder of each file may be changed before
  // it is written (the name is already reduced to a safe base name; an empty
  // name skips the file).
  std::function<void(TObject* Sender, String& aFileName, String& aFilePath)> OnHTTPUploadBeforeSaveFile;
  std::function<void(TObject* Sender, const String& aFileName, const String& aFilePath)> OnHTTPUploadAfterSaveFile;
  std::function<void(TObject* Sender, const String& aName, const String& aValue)> OnHTTPUploadReadInput;

 protected:
  TIdCustomTCPServer* GetTCPServer() override;
  // The post stream of a multipart upload (see HTTPUploadFiles): the body
  // goes through the multipart decoder to SaveDirectory as it arrives, or
  // with RemoveBoundaries off whole into a temporary file there.
  virtual void OnCreatePostStreamEvent(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
  virtual void OnDonePostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree);
  void OnHTTP2CreatePostStreamEvent(const std::vector<String>& aHeaders, TStream*& VPostStream) override;
  void OnHTTP2DonePostStreamEvent(const std::vector<String>& aHeaders, TStream* aPostStream) override;
  // Completes a decoded upload before the request's handlers run; false
  // (with the refusal in the response) when the body was not a sound
  // multipart body or its files could not be written.
  virtual bool DoFinishUpload(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);
  void DoConfigureConnection(TnyxWSConnectionServer* Connection) override;
  void OnServerExecuteEvent(TIdContext* AContext) override;
  void OnServerDisconnectEvent(TIdContext* AContext) override;
  // A plain HTTP/1.x request: the inner server's request loop, which ends
  // in the chain below.
  virtual void DoExecuteHTTP(TIdContext* AContext, TnyxWSConnectionServer* Connection);

  // The chain of a GET (or HEAD, POST) and of the other commands:
  // authentication, the API component, the document root, the event.
  virtual void OnCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                 TIdHTTPResponseInfo* AResponseInfo);
  virtual void OnCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo);
  // False when the request stops here (its answer is set in the response):
  // DoHTTPCredentials, then DoHTTPAPIRequest.
  virtual bool DoHTTPAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo);
  virtual bool DoBasicAuthentication(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo);
  // The server's authentication of the request; false: refused (answered).
  bool DoHTTPCredentials(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                         TIdHTTPResponseInfo* AResponseInfo);
  // True when an API component answered the request.
  bool DoHTTPAPIRequest(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                        TIdHTTPResponseInfo* AResponseInfo);
  // True when a file of the document root is the answer. A path that would
  // leave the root (".." segments, encoded or not, or a link pointing
  // outside) is refused with 404.
  virtual bool DoDocumentRoot(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoAltSvcHeader(TnyxWSConnectionServer* Connection, TIdHTTPResponseInfo* AResponseInfo);
  virtual void OnParseAuthenticationEvent(TIdContext* AContext, const String& AAuthType, const String& AAuthData,
                                          String& VUsername, String& VPassword, bool& VHandled);

  // True when the request was forwarded (its answer is in the response):
  // DecideForwardHTTP and RunForwardHTTP with the connection's forward object.
  virtual bool DoForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                             TIdHTTPResponseInfo* AResponseInfo);
  // On the head: OnBeforeForwardHTTP fills aForward. True when forwarding
  // takes the request: aForward.Enabled to run it, else it was refused (a
  // method that cannot be forwarded 501, a target that is this server 508),
  // answered in AResponseInfo and reported to OnAfterForwardHTTP.
  virtual bool DecideForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                 TIdHTTPResponseInfo* AResponseInfo, TnyxWSServerForwardHTTP& aForward);
  // Sends the whole request as it came to aForward's target and puts the
  // answer in AResponseInfo.
  virtual void RunForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo, TnyxWSServerForwardHTTP& aForward);
  // True when aURL's host and port are one of this server's listening
  // addresses (a forward there would come back here).
  virtual bool IsOwnEndpoint(const String& aURL);

  // ---- HTTP/2 requests: the same chain as HTTP/1.1, answered on the stream ----
  void OnHTTP2RequestEvent(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders,
                           const TIdBytes* aBody, uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                           TStream* aPostStream) override;
  // The head's verdict before the body: a refused request is answered now;
  // the session drops its body as it comes and stops a body still coming
  // with RST_STREAM NO_ERROR (TnyxHTTP2_StreamResponse::AnsweredOnHead).
  void OnHTTP2RequestHead(TnyxWSConnectionServer* Connection, const std::vector<String>& aHeaders, uint32_t aStream,
                          TStream*& VPostStream) override;
  // The request record from the header list ("name=value" lines).
  virtual bool DoHTTP2RequestInfo(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                  const TIdBytes* aBody, const std::vector<String>& aHeaders);
  // Completes the response record and writes it on the stream, with the
  // push links of its Document.
  virtual void DoHTTPResponse(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                              uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                              TIdHTTPResponseInfo* AResponseInfo);
  virtual bool DoDocumentRootHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo);
  // False when a fall-back post was answered.
  virtual bool DoXHRHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                          uint32_t aStreamIdentifier, TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandGetHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                 uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                 TIdHTTPResponseInfo* AResponseInfo);
  virtual void DoCommandOtherHTTP2(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                   uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                                   TIdHTTPResponseInfo* AResponseInfo);

 private:
  // What the first-request router asks of this server.
  class TRouterHost;
  // What the request pipeline asks of it.
  class TPipelineHost;
  // The response record of an HTTP/2 stream: what a handler writes goes
  // out as the stream's HEADERS and DATA.
  class THTTP2Response;
  // DoHTTPResponse's work: the record completed as WriteHeader completes
  // it, then its HEADERS with the body, or alone (aHeadOnly). True when the
  // stream was ended.
  bool WriteHTTP2Answer(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                        uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                        TIdHTTPResponseInfo* AResponseInfo, bool aHeadOnly);
  // The post stream of HTTPUploadFiles for a body of that length and type,
  // or nullptr for the default one.
  TStream* NewUploadStream(const String& aContentLength, const String& aContentType);
  // The OAuth2 server named by the authentication options, on a TLS server
  // with authentication on; otherwise null.
  TnyxWSServerTokenValidator* OAuth2Server();
  // On the event engine: one step of an HTTP socket's requests (plain or
  // TLS); the connection is released when they end.
  void ServeHTTPStep(TIdContext* AContext, TnyxWSConnectionServer* Connection);
  // On the event engine, after a pass: the wake-up the connection's
  // time-outs need (none for an idle enabled one, whose upgrade time-out
  // ends in the pass that upgraded it: AHandshaking). ALink is AIO's
  // engine side.
  void ScheduleWake(TIdContext* AContext, TIdIOHandler* AIO, TnyxFw_IO_Link* ALink, TnyxWSConnectionServer* APass,
                    bool AHandshaking);
  // On a connection's own thread: the wait of an idle enabled connection,
  // which holds no receive block while it waits.
  static void WaitIdleOnOwnThread(TIdIOHandler* AIO, int32_t AWait);
  // A refusal of the stream's fields (bad or too large content-length):
  // true with the answer in AResponseInfo.
  bool RefuseHTTP2Head(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);

  TnyxWSHTTPCustomServer* FHTTPServer = nullptr;
  TnyxWSRequestPipeline FPipeline;
  TnyxWSServerRouter FRouter;
  String FDocumentRoot;
  TnyxWSDocumentRoot FDocumentRootDir;
  std::unique_ptr<TnyxHTTP2PushPromiseList> FPushPromiseList;
  std::once_flag FPushPromiseOnce;
  TnyxHTTP2PushPromiseList& PushPromiseList();
};

}  // namespace nyx
