// The WebSocket client component, TnyxWSClient (published as
// TnyxWebSocketClient): Active connects through a TCP client with a read
// thread (TnyxWSCustomClient), makes a TnyxWSConnectionClient that writes the
// upgrade request and checks the answer, relays the connection's events,
// and runs the heartbeat and the watchdog, which reconnects.
//
// Connecting. Active := true runs on the caller's thread (Start: on a helper
// thread) and blocks for the TCP connect; the answer is read by the read
// thread, and the connection turning Enabled is OnConnect. A failure to
// connect is reported through OnException and, with the watchdog enabled,
// retried by it. Each connect starts with a fresh TCP client.
//
// TLS ("wss", "tcps") runs through OpenSSL: with TLSOptions.VerifyCertificate
// the server's chain is checked (OnSSLVerifyPeer may overrule each step) and
// so is its name against Host; a handshake failure is a connect failure.
//
// Proxy: with Proxy.Enabled the connection goes through it and through the
// proxies chained behind it (SOCKS 4, 4A, 5, HTTP CONNECT); ws:// and wss://
// alike, TLS end to end with Host, which is also the name sent (SNI) and
// checked. A proxy's refusal or bad answer is the connect's failure.
//
// With LoadBalancer.Enabled the server is found before the connect: the
// balancer's look-up (websocket/nyxWebSocket_LoadBalancer_Lookup.h), else a
// random well-formed entry of LoadBalancer.Servers; TLS follows the choice.
//
// Not available in this build, each refused with TnyxWSException (reported
// through OnException) when a connect would need it: TLS through SChannel,
// the traffic-log intercept, and the session login.
//
// A token login (Authentication.Token with a JWT or OAuth2 component) takes
// the component's OnAuthToken/OnAuthTokenError, starts it and connects when
// the token arrives, sending it as "Authorization: <type> <token>"; an
// error or an empty token is reported through OnException. The component
// keeps these handlers until another consumer takes it over; they are cut
// off when the client is freed, so a later report (or one from the
// component's own thread meanwhile) never reaches a client that is gone.
//
// Connections and threads. The component holds a reference (TnyxRef) to the
// current connection and the read thread takes its own for each read, so a
// connection freed meanwhile (after its OnDisconnect) stays readable until
// that read is over; a freed or disconnected connection is never read again:
// its input is dropped and the connection ends. A connection ends once: it
// leaves the component (Connection is empty from then on) before its
// OnDisconnect is raised. Active := false stops the read thread (joined)
// before the socket closes; from inside an event on the read thread it only
// marks the thread to stop. A redirect answer reconnects on a helper thread,
// never on the read thread that is about to be freed with its TCP client.
// Helper threads are joined when the component is freed.
//
// Do not set Active (nor call Connect, Disconnect) from a main-thread handler
// while the read thread waits for it (neSynchronous): the read thread is
// joined there. A stop made while another thread's stop is under way
// returns at once when it comes from a handler (on the read thread or the
// main thread): the stop under way ends the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/nyxIdInterceptThrottler.h"
#include "http/nyxHTTP_Classes.h"
#include "platform/Owned.h"
#include "platform/Threads.h"
#include "toolkit/nyxIdSSLOpenSSL.h"
#include "websocket/nyxWebSocket_Client.h"
#include "websocket/nyxWebSocket_ClientProxy.h"
#include "websocket/nyxWebSocket_Component_Client.h"
#include "websocket/nyxWebSocket_LogFile.h"
#include "websocket/nyxWebSocket_TCPClient.h"

namespace nyx {

inline constexpr const char* RSWSClientSChannelNotAvailable = "TLS through SChannel is not available on this system.";
inline constexpr const char* RSWSClientNotAvailable = "%s is not available in this build.";
inline constexpr const char* RSWSClientProxyHandler = "The TLS handler cannot connect through a proxy.";
inline constexpr const char* RSWSClientHeartBeatTimeout = "HeartBeat Timeout exceeded.";
inline constexpr const char* RSWSOAuthError = "OAuth Error";
inline constexpr const char* RSWSTokenEmpty = "Token is empty";

class TnyxWSCustomClient : public TnyxIdTCPClient {
  NYX_CLASSNAME(TnyxWSCustomClient)
 public:
  using TnyxIdTCPClient::TnyxIdTCPClient;
};

class TnyxWSClient;

// Sets Active on its own thread ("start": true, "stop": false) inside the
// component's lock; the component joins it.
class TClientThread : public TThread {
  NYX_CLASSNAME(TClientThread)
 public:
  TClientThread(TnyxWSClient* aClient, const String& aMethod);

 protected:
  void Execute() override;

 private:
  TnyxWSClient* FClient;
  String FMethod;
};

class TnyxWSClient : public TnyxWSComponent_Client_Fw {
  NYX_CLASSNAME(TnyxWSClient)
 public:
  explicit TnyxWSClient(TComponent* AOwner = nullptr);
  void BeforeDestruction() override;

  // ---- settings ----
  TnyxWSProxy_Options* Proxy() const { return FProxy.get(); }
  virtual void SetProxy(const TnyxWSProxy_Options& aValue) { FProxy->Assign(&aValue); }
  TnyxWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TnyxWSAuthenticationClient_Options& aValue) { FAuthentication->Assign(&aValue); }
  TnyxWSLoadBalancerClient_Options* LoadBalancer() const { return FLoadBalancer.get(); }
  void SetLoadBalancer(const TnyxWSLoadBalancerClient_Options& aValue) { FLoadBalancer->Assign(&aValue); }
  TnyxWSOptionsClient* Options() const { return FOptions.get(); }
  virtual void SetOptions(const TnyxWSOptionsClient& aValue) { FOptions->Assign(&aValue); }
  TnyxWSQueueClient_Options* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TnyxWSQueueClient_Options& aValue) { FQueueOptions->Assign(&aValue); }
  // Drafts.Hixie76 always reads false: the client never speaks it.
  TnyxWSSpecifications* Specifications() const override;

  int32_t ConnectTimeout = 0;
  int32_t ReadTimeout = -1;
  // ms; > 0 sets the socket's send time-out.
  int32_t WriteTimeout = 0;
  TwsIPVersion IPVersion = ipV4;
  bool UseNagle = true;
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  int32_t LingerState = -1;
  // The comma list of registered sub-protocols, offered in the upgrade.
  virtual String Protocol() const;

  // ---- events (assign before the component goes to work) ----
  std::function<void(TObject* Sender, TnyxWSConnection* Connection, bool& Handled)> OnBeforeHeartBeat;
  std::function<void(TObject* Sender, bool& Handled)> OnBeforeWatchDog;
  std::function<void(TObject* Sender)> OnBeforeConnect;
  std::function<void(TObject* Sender, const String& Error)> OnLoadBalancerError;
  // May supply the TLS handler (left nullptr: the component makes it).
  std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler)> OnSSLGetHandler;
  std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase* aHandler)>
      OnSSLAfterCreateHandler;
  // Each step of the server's chain (Accept starts as AOk).
  std::function<void(TObject* Sender, TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError, bool& Accept)>
      OnSSLVerifyPeer;

  // ---- state ----
  // The current connection, or an empty reference.
  TnyxRef<TnyxWSConnectionClient> Connection() const;
  // The TCP client (made on first use).
  TnyxWSCustomClient* TCPClient();
  // The TCP client exists and is connected.
  bool Connected();
  bool Connecting() const { return FConnecting.load(std::memory_order_acquire); }

  virtual bool GetActive() override;
  virtual void SetActive(bool Value) override;
  bool Active() { return GetActive(); }

  // ---- operations ----
  // Active := true, then waits up to aTimeout ms for the connection to be
  // Enabled; false at once for aTimeout <= 0 or when no connect is under way
  // and no connection exists. On the main thread the wait serves its queue.
  bool Connect(int32_t aTimeout);
  // Active := false, then waits up to aTimeout ms for the connection to go.
  bool Disconnect(int32_t aTimeout);
  void Start();
  void Stop();
  bool Ping(const String& aText);
  bool Ping(int32_t aTimeout, const String& aText);
  using TnyxWSComponent_Client::WriteData;
  void WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) override;
  void WriteData(const String& aText) { WriteData(aText, 0, stmNone); }
  void WriteData(TStream* aStream) { WriteData(aStream, 0, stmNone); }
  String WriteAndWaitData(const String& aText, int32_t aTimeOut) override;
  // Splits the URL: Host, Port (443 for "wss"/"tcps", else 80, unless
  // given), TLS, Specifications.RFC6455 (off for "tcp"/"tcps") and
  // Options.Parameters (path and query).
  void SetURL(const String& aURL) override;

  // ---- timers ----
  void OnHeartBeatEvent(TObject* Sender) override;
  void OnHeartBeatExceptionEvent(TObject* Sender, const Exception& E) override;
  void OnHeartBeatTimeoutEvent(TObject* Sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TObject* Sender, const Exception& E) override;
  void OnWatchDogEvent(TObject* Sender) override;
  void OnWatchDogExceptionEvent(TObject* Sender, const Exception& E) override;

  void DoNotifyDisconnect(TnyxWSConnection* Connection) override;

 protected:
  // The read thread owns the socket: a failure reported on another thread
  // while it runs only marks the connection, and the thread ends it.
  void DoDropConnection(TnyxWSConnection* Connection) override;
  void Loaded() override;
  void DoEventDisconnect(TnyxWSConnection* Connection, int32_t Code) override;

  // Marks the connection to stop reading and stops the read thread (joined
  // unless called on it).
  virtual void DoStopReadThread();
  virtual bool DoPing(const String& aText);
  virtual bool DoPing(int32_t aTimeout, const String& aText);
  // With TLS: makes the TLS handler (once per connect) for the TCP client.
  virtual void DoSetTLSHandler();
  virtual void DoCreateTLSHandler(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler);
  virtual void OnGetPasswordEvent(String& aPassword);
  virtual bool OnVerifyPeerEvent(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError);
  // The balancer look-up (its errors go to OnLoadBalancerError), then a
  // random pick from LoadBalancer.Servers; true when Host, Port and TLS
  // were set from either.
  virtual bool DoLoadBalancer();
  // Session login: GETs GetSessionURL with the component's proxy and TLS
  // options and reads the answer (ID, extensions and protocols, a line
  // each) into Authentication.Session; true when it gave an ID. Failures of
  // the request raise.
  virtual bool DoSessionRequest();
  virtual String GetSessionURL();
  // What the answer's text starts with (nothing here).
  virtual String DoSessionStreamText();
  virtual bool DoParseSession(const String& aAnswer);
  // The token component's reports: a token is kept in Authentication.Token
  // and connects; an error goes to DoException.
  virtual void OnAuthTokenEvent(TObject* Sender, const String& aAuthName, const String& aAuthToken);
  virtual void OnAuthTokenErrorEvent(TObject* Sender, const String& aError, const String& aErrorDescription);
  // With Proxy.Enabled: the TCP client's handler (a plain one without TLS)
  // connects through the proxy and the ones chained behind it.
  virtual void DoSetProxy(TnyxWSCustomClient* aTCP);
  // aHandler (a new plain socket handler when nullptr) set to go through
  // the enabled proxies.
  TIdIOHandlerSocket* ProxiedHandler(TIdIOHandlerSocket* aHandler);
  // Waits for the helper threads of Start, Stop and redirects (aAll: also
  // those still running) and frees them.
  void JoinClientThreads(bool aAll);

  // ---- the connection's events ----
  virtual void OnClientTCPConnectedEvent();
  virtual void OnClientBeforeDisconnectEvent(TObject* Sender);
  virtual void OnClientRedirectEvent(TObject* Sender, const String& aLocation);
  virtual void OnClientEnabledEvent(TObject* Sender);
  virtual void OnClientHandshakeEvent(TnyxWSConnection* Connection, TStringList*& aHeaders);

  // ---- the read thread's hooks ----
  virtual void OnReadEvent();
  virtual void ReportNoAnswer(TnyxWSConnectionClient* aConnection);
  virtual void OnReadExceptionEvent(const Exception& E);
  virtual void OnReadThreadEvent();

 private:
  friend class TClientThread;
  void ApplyActive(bool Value);
  // FActiveLock; not owned when asked on a read thread that is being
  // stopped meanwhile, nor for a stop (aStop) on the read thread or the main
  // thread while another thread's stop holds it.
  std::unique_lock<std::recursive_mutex> LockActive(bool aStop);
  // With a token login and no fresh token: hooks the token component's
  // events and starts it; true when the connect waits for its report.
  bool RequestToken();
  void Activate();
  void Deactivate();
  // Takes the connection out of the component (once) and ends it: the peer
  // dropped, then OnDisconnect.
  void EndConnection(const TnyxRef<TnyxWSConnectionClient>& aConnection);
  void FreeTCPClient();
  void StartClientThread(const String& aMethod);
  bool Gone() const { return IsDestroying(); }

  TOwned<TnyxWSProxy_Options> FProxy;
  TOwned<TnyxWSAuthenticationClient_Options> FAuthentication;
  TOwned<TnyxWSLoadBalancerClient_Options> FLoadBalancer;
  TOwned<TnyxWSOptionsClient> FOptions;
  TOwned<TnyxWSQueueClient_Options> FQueueOptions;

  // Set Active one caller at a time.
  std::recursive_mutex FActiveLock;
  TnyxWSCustomClient* FTCPClient = nullptr;
  // The TLS handler of this connect; the TCP client owns it.
  TIdSSLIOHandlerSocketBase* FHandlerSSL = nullptr;
  TOwned<TIdInterceptThrottler> FInterceptThrottle;
  TOwned<TnyxWSIdLogFileClient> FInterceptLogFile;
  mutable std::mutex FConnectionLock;
  TnyxRef<TnyxWSConnectionClient> FWSConnection;
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FThreadStart{false};
  // Stops under way (under FActiveLock).
  std::atomic<int> FStopping{0};
  bool FActive = false;
  // A token came for the next connect (under FActiveLock).
  bool FTokenArrived = false;
  // The token component's reports; cut off before destruction.
  TnyxAuthTokenLink FTokenLink;

  std::mutex FThreadsLock;
  std::vector<TClientThread*> FClientThreads;
};

class TnyxWebSocketClient : public TnyxWSClient {
  NYX_CLASSNAME(TnyxWebSocketClient)
 public:
  using TnyxWSClient::TnyxWSClient;
};

}  // namespace nyx
