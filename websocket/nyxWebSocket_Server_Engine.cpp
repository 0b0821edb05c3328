/*
 * Sets up a server's transport: its IO handler, scheduler, TLS settings and traffic log.
 * NewTLSHandler builds a TLS handler from the options, SetTLSHandler and SetThreadPool record or
 * remove the optional parts, and Prepare brings the server in line with the options before it
 * starts. The handler and the scheduler have to fit each other, so ApplyEngine installs them as a
 * pair. The application's callbacks are reached through FHooks.
 */
#include "websocket/nyxWebSocket_Server_Engine.h"

#include <algorithm>

#include "framework/nyxFw_IOHandler_IO_Server_IOCP.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdSchedulerOfThreadPool.h"
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL_IOCP.h"
#include "websocket/nyxWebSocket_TLS.h"

namespace nyx {

namespace {

// The engine's values from the handler options; on Linux epoll is the
// engine, so iohEPOLL runs the same one with its own values.
template <class THandler>
void ApplyEngineOptions(THandler& aHandler, const TnyxWSIOHandler_Options& aOptions) {
  // The epoll options carry no TimeOut or AcceptExMultiplier, so in that branch the handler keeps
  // the values it has.
  if (aOptions.IOHandlerType == iohIOCP) {
    const TnyxWSIOHandlerIOCP_Options& o = *aOptions.IOCP();
    aHandler.SetThreads(o.IOCPThreads);
    aHandler.SetWorkOpThreads(o.WorkOpThreads);
    aHandler.SetTimeOut(o.TimeOut);
    aHandler.SetAcceptExMultiplier(o.AcceptExMultiplier);
  } else {
    const TnyxWSIOHandlerEPOLL_Options& o = *aOptions.EPOLL();
    aHandler.SetThreads(o.EPOLLThreads);
    aHandler.SetWorkOpThreads(o.WorkOpThreads);
  }
}

}  // namespace

TnyxWSServerEngine::TnyxWSServerEngine(TComponent* aOwner, THooks aHooks)
    : FOwner(aOwner),
      FHooks(std::move(aHooks)),
      FSSLOptions(MakeOwned<TnyxWSSSL_Options>()),
      FThreadPoolOptions(MakeOwned<TnyxWSThreadPool_Options>()),
      FIOHandlerOptions(MakeOwned<TnyxWSIOHandler_Options>()) {}

bool TnyxWSServerEngine::TLSActive(TIdCustomTCPServer& aServer) const {
  // The engine's kind of handler is installed only in ApplyEngine, so it counts as active as soon
  // as it is set; another kind must be the server's current IO handler.
  return FHandlerSSL &&
         (aServer.IOHandler() == FHandlerSSL ||
          dynamic_cast<TnyxIdServerIOHandlerOpenSSLIOCP*>(FHandlerSSL) != nullptr) &&
         dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL) != nullptr;
}

bool TnyxWSServerEngine::PoolActive(TIdCustomTCPServer& aServer) const {
  // False while the engine's scheduler is installed, even though the pool object still exists.
  return FSchedulerThreadPool && aServer.Scheduler() == FSchedulerThreadPool;
}

// Returns a configured handler that is not yet installed; SetTLSHandler records it. The kind is
// fixed here by the IOHandlerType of the moment, and ApplyEngine later goes by the kind it finds.
TIdServerIOHandlerSSLBase* TnyxWSServerEngine::NewTLSHandler(
    const std::function<void(TIdServerIOHandlerSSLBase*)>& aAfterCreate) {
  // With the event engine (iohIOCP, and iohEPOLL, the same engine on
  // Linux) TLS runs over memory buffers on its threads.
  TIdServerIOHandlerSSLOpenSSL* handler = nullptr;
  if (FIOHandlerOptions->IOHandlerType == iohDefault)
    handler = new TIdServerIOHandlerSSLOpenSSL(FOwner);
  else
    handler = new TnyxIdServerIOHandlerOpenSSLIOCP(FOwner);
  try {
    // The hook is looked up at call time, and without one the password stays as it came in. The
    // lambda captures this, so the engine must outlive the handler's use of it.
    handler->OnGetPassword = [this](String& p) {
      if (FHooks.OnGetPassword) FHooks.OnGetPassword(p);
    };
    TnyxWSSSL_Options* o = FSSLOptions.get();
    ApplyOpenSSLLibraryOptions(*o->OpenSSL_Options());
    TIdSSLOptions* ssl = handler->SSLOptions();
    ssl->SetMethod(TLSMethodOf(o->Version, sslvSSLv23));
    ssl->Mode = sslmServer;
    ssl->CipherList = o->OpenSSL_Options()->CipherList;
    // The two inner options count only with VerifyCertificate on. With it alone the mode is
    // {sslvrfPeer}: a client certificate is requested, but a client without one can still connect.
    // FailIfNoCertificate adds the flag that turns such a client away.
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
      if (FHooks.OnALPNSelect) FHooks.OnALPNSelect(sender, offered, chosen);
    };
    // Runs last, so the caller can override the settings above, and inside the try, so an
    // exception from it frees the handler too.
    if (aAfterCreate) aAfterCreate(handler);
  } catch (...) {
    handler->Free();
    throw;
  }
  return handler;
}

void TnyxWSServerEngine::SetTLSHandler(TIdCustomTCPServer& aServer, TIdServerIOHandlerSSLBase* aHandler) {
  if (aHandler) {
    FHandlerSSL = aHandler;
    // The engine's kind takes only the engine's scheduler: activation
    // installs both (ApplyEngine).
    if (!dynamic_cast<TnyxIdServerIOHandlerOpenSSLIOCP*>(aHandler)) aServer.SetIOHandler(aHandler);
  } else if (FHandlerSSL) {
    // The server lets go of the handler before it is freed, so it is not left with a dangling
    // pointer. A handler that is not installed is just freed.
    if (aServer.IOHandler() == FHandlerSSL) aServer.SetIOHandler(nullptr);
    std::exchange(FHandlerSSL, nullptr)->Free();
  }
}

void TnyxWSServerEngine::SetThreadPool(TIdCustomTCPServer& aServer, bool aValue) {
  if (aValue) {
    // A second call with true keeps the existing pool and does not install it again.
    if (FSchedulerThreadPool) return;
    FSchedulerThreadPool = new TIdSchedulerOfThreadPool(FOwner);
    aServer.SetScheduler(FSchedulerThreadPool);
  } else if (FSchedulerThreadPool) {
    // Only the pool is taken off; if the engine's scheduler is in place, it stays.
    if (aServer.Scheduler() == FSchedulerThreadPool) aServer.SetScheduler(nullptr);
    std::exchange(FSchedulerThreadPool, nullptr)->Free();
  }
}

void TnyxWSServerEngine::Prepare(TIdCustomTCPServer& aServer, bool aTLS, const TnyxWSLogFile& aLog,
                                 int32_t aHandshakeTimeOut) {
  // The file names are copied at each start, so changes made after NewTLSHandler count. The
  // method, cipher list and verify settings were copied when the handler was built.
  if (aTLS && FHandlerSSL) {
    if (auto* openssl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL)) {
      openssl->SSLOptions()->CertFile = FSSLOptions->CertFile;
      openssl->SSLOptions()->KeyFile = FSSLOptions->KeyFile;
      openssl->SSLOptions()->RootCertFile = FSSLOptions->RootCertFile;
    }
  }
  ApplyEngine(aServer, aTLS, aHandshakeTimeOut);
  ApplyLogFile(aServer, aLog);
  // The limits are written even if the engine's scheduler was just installed, so the pool has
  // current values when it is used again. The cast holds because SetThreadPool creates no other
  // type.
  if (FSchedulerThreadPool) {
    auto* pool = static_cast<TIdSchedulerOfThreadPool*>(FSchedulerThreadPool);
    pool->MaxThreads = FThreadPoolOptions->MaxThreads;
    pool->PoolSize = FThreadPoolOptions->PoolSize;
  }
}

void TnyxWSServerEngine::ApplyLogFile(TIdCustomTCPServer& aServer, const TnyxWSLogFile& aLog) {
  // Logging off only detaches the log; the object and its name stay, so turning it on again with
  // the same name reuses it.
  if (!aLog.Enabled) {
    aServer.SetIntercept(nullptr);
    return;
  }
  // The server is stopped, so no connection writes into a log replaced
  // here; an unchanged log keeps its open file.
  if (!FInterceptLogFile || FInterceptLogFileName != aLog.FileName) {
    // Detached before the assignment below replaces the old log, so the server does not point at
    // an object that is gone.
    aServer.SetIntercept(nullptr);
    FInterceptLogFile = MakeOwned<TnyxWSIdLogFileServer>(nullptr);
    FInterceptLogFileName = aLog.FileName;
    FInterceptLogFile->Filename = FInterceptLogFileName;
  }
  // Set on each start, so a changed UnMaskFrames also reaches a log that was kept.
  FInterceptLogFile->ReplaceCRLF = false;
  FInterceptLogFile->UnMaskFrames = aLog.UnMaskFrames;
  // A name that cannot be opened stops the start, not each connection.
  FInterceptLogFile->OpenNow();
  aServer.SetIntercept(FInterceptLogFile.get());
}

void TnyxWSServerEngine::ApplyEngine(TIdCustomTCPServer& aServer, bool aTLS, int32_t aHandshakeTimeOut) {
  auto onException = [this](TIdThread*, const Exception& e) {
    if (FHooks.OnException) FHooks.OnException(e);
  };
  // With TLS the handler chosen by SetTLSHandler stays (see NewTLSHandler):
  // the engine's kind takes the engine's scheduler and values.
  auto* tlsEngine = aTLS ? dynamic_cast<TnyxIdServerIOHandlerOpenSSLIOCP*>(FHandlerSSL) : nullptr;
  // The engine is left out for iohDefault, and also when TLS uses a handler of the other kind, for
  // example one built under iohDefault before the option became iohIOCP.
  if (FIOHandlerOptions->IOHandlerType == iohDefault || (aTLS && FHandlerSSL && !tlsEngine)) {
    // An earlier start may have left the plain engine installed. Handler and scheduler are then
    // swapped together, and a null scheduler is passed when there is no pool.
    if (FEngineIOHandler && aServer.IOHandler() == FEngineIOHandler) {
      aServer.SetIOHandler(aTLS ? FHandlerSSL : nullptr);
      aServer.SetScheduler(FSchedulerThreadPool);
    }
    return;
  }
  if (tlsEngine) {
    if (!FEngineScheduler) FEngineScheduler = new TnyxIdSchedulerOfIO(FOwner);
    ApplyEngineOptions(*tlsEngine, *FIOHandlerOptions);
    // The time limits both the TLS handshake and the wait for the first input; 0 or less leaves
    // the handler's own values.
    if (aHandshakeTimeOut > 0) {
      tlsEngine->HandshakeTimeOut = aHandshakeTimeOut;
      tlsEngine->FirstInputTimeOut = aHandshakeTimeOut;
    }
    tlsEngine->OnException = onException;
    // The scheduler goes in before the handler here as well.
    aServer.SetScheduler(FEngineScheduler);
    aServer.SetIOHandler(tlsEngine);
    return;
  }
  if (!FEngineIOHandler) {
    FEngineScheduler = new TnyxIdSchedulerOfIO(FOwner);
    FEngineIOHandler = new TnyxIdServerIOHandlerIOCP(FOwner);
  }
  // The cast relies on FEngineIOHandler being assigned only just above, with this type.
  auto* handler = static_cast<TnyxIdServerIOHandlerIOCP*>(FEngineIOHandler);
  ApplyEngineOptions(*handler, *FIOHandlerOptions);
  // A socket that stays silent runs its pass once its first request's
  // time is up.
  if (aHandshakeTimeOut > 0) handler->FirstInputTimeOut = aHandshakeTimeOut;
  // Set again on each start, like the options, because the handler is kept from one start to the
  // next.
  handler->OnException = onException;
  // The scheduler first: the engine's handler takes no other.
  aServer.SetScheduler(FEngineScheduler);
  aServer.SetIOHandler(handler);
}

}  // namespace nyx
