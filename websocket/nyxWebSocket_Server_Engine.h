// What the server component's inner TCP server runs on: the TLS handler,
// the thread-pool scheduler, the event engine (IOHandlerOptions iohIOCP, or
// iohEPOLL, the same engine on Linux) and the traffic-log intercept, with
// the options they are made from.
//
// TnyxWSServerEngine is held by the server component. The handlers and
// schedulers it makes are components owned by that component (aOwner), so
// they go with it; the log intercept is its own. It never reads the
// component's stored SSL and ThreadPool settings: the component passes what
// it has decided. It takes no lock: its operations run on the thread that
// configures the server, or starts it (one start or stop at a time, under
// the component's lock), and Prepare runs before the inner server listens,
// so no connection uses what it replaces.
//
// Raised: NewTLSHandler passes on what the OpenSSL set-up or the
// after-create hook raises (the half-made handler is freed); Prepare raises
// when the traffic log cannot be opened.
#pragma once

#include <functional>

#include "framework/nyxFw_IOHandler_IO_Server.h"
#include "framework/nyxIdCustomTCPServer.h"
#include "toolkit/nyxIdSSL.h"
#include "websocket/nyxWebSocket_LogFile.h"
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

class TnyxWSServerEngine {
 public:
  // What the engine's parts report to the component.
  struct THooks {
    // A failure on one of the event engine's threads.
    std::function<void(const Exception& E)> OnException;
    // The TLS key's password.
    std::function<void(String& aPassword)> OnGetPassword;
    // The protocol chosen from the client's ALPN list.
    std::function<void(TObject* Sender, TStrings* aProtocols, String& aProtocol)> OnALPNSelect;
  };

  TnyxWSServerEngine(TComponent* aOwner, THooks aHooks);
  TnyxWSServerEngine(const TnyxWSServerEngine&) = delete;
  TnyxWSServerEngine& operator=(const TnyxWSServerEngine&) = delete;

  TnyxWSSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
  TnyxWSThreadPool_Options* ThreadPoolOptions() const { return FThreadPoolOptions.get(); }
  TnyxWSIOHandler_Options* IOHandlerOptions() const { return FIOHandlerOptions.get(); }
  // The TLS server handler, or nullptr.
  TIdServerIOHandlerSSLBase* HandlerSSL() const { return FHandlerSSL; }
  // The event engine's handler once an activation put the server on it.
  TnyxIdServerIOHandlerIO* EngineIOHandler() const { return FEngineIOHandler; }

  // Whether aServer runs TLS through the OpenSSL handler made here (the
  // engine's kind counts once made: activation installs it).
  bool TLSActive(TIdCustomTCPServer& aServer) const;
  // Whether aServer's scheduler is the thread pool made here.
  bool PoolActive(TIdCustomTCPServer& aServer) const;

  // An OpenSSL server handler from SSLOptions: over memory buffers on the
  // event engine's threads when IOHandlerOptions names the engine, else on
  // the socket. aAfterCreate sees it configured.
  TIdServerIOHandlerSSLBase* NewTLSHandler(const std::function<void(TIdServerIOHandlerSSLBase*)>& aAfterCreate);
  // aHandler becomes the TLS handler (owned from now) and, unless it is the
  // engine's kind, aServer's I/O handler; nullptr takes the present one off
  // and frees it.
  void SetTLSHandler(TIdCustomTCPServer& aServer, TIdServerIOHandlerSSLBase* aHandler);
  // Makes the thread-pool scheduler and sets it on aServer, or takes it off
  // and frees it.
  void SetThreadPool(TIdCustomTCPServer& aServer, bool aValue);

  // Before aServer starts listening: the certificate files into the TLS
  // handler (when aTLS), aServer onto the event engine or off it as the
  // handler options say, the traffic log as aLog says, the pool's sizes.
  // aHandshakeTimeOut (ms, 0: the handler's own) bounds a TLS handshake and
  // a socket's wait for its first input on the engine.
  void Prepare(TIdCustomTCPServer& aServer, bool aTLS, const TnyxWSLogFile& aLog, int32_t aHandshakeTimeOut);

 private:
  void ApplyEngine(TIdCustomTCPServer& aServer, bool aTLS, int32_t aHandshakeTimeOut);
  void ApplyLogFile(TIdCustomTCPServer& aServer, const TnyxWSLogFile& aLog);

  TComponent* FOwner;
  THooks FHooks;
  TOwned<TnyxWSSSL_Options> FSSLOptions;
  TOwned<TnyxWSThreadPool_Options> FThreadPoolOptions;
  TOwned<TnyxWSIOHandler_Options> FIOHandlerOptions;
  TIdServerIOHandlerSSLBase* FHandlerSSL = nullptr;      // owned by FOwner
  TIdScheduler* FSchedulerThreadPool = nullptr;          // likewise
  TIdScheduler* FEngineScheduler = nullptr;              // likewise
  TnyxIdServerIOHandlerIO* FEngineIOHandler = nullptr;  // likewise
  TOwned<TnyxWSIdLogFileServer> FInterceptLogFile;
  String FInterceptLogFileName;  // as LogFile named it (empty: the default)
};

}  // namespace nyx
