// TnyxIdServerIOHandlerIOOpenSSL: what a TCP server is given to run TLS
// connections on the event engine (with TnyxIdSchedulerOfIO as its
// scheduler). The TLS side is TIdServerIOHandlerSSLOpenSSL's: its options,
// the shared server context built by Init and freed by Shutdown, the ALPN
// choice. The engine side (listening sockets, the engine, Threads,
// WorkOpThreads, OnException) behaves as TnyxIdServerIOHandlerIO's, which
// this handler keeps inside and lends its own kinds of engine and handler.
// Abstract: the kinds say which engine and connection handler they make.
//
// HandshakeTimeOut (ms, 0 or below: none) bounds a connection from its
// accept to the end of its handshake.
//
// Threads: as TnyxIdServerIOHandlerIO.
#pragma once

#include "framework/nyxFw_IOHandler_IO_Server.h"
#include "toolkit/nyxFw_IOHandler_IO_Classes_OpenSSL.h"
#include "toolkit/nyxFw_IOHandler_IO_OpenSSL.h"
#include "toolkit/nyxIdSSLOpenSSLServerIOHandler.h"

namespace nyx {

inline constexpr int32_t IdIOHandshakeTimeOutDefault = 10000;

class TnyxIdServerIOHandlerIOOpenSSL : public TIdServerIOHandlerSSLOpenSSL {
  NYX_CLASSNAME(TnyxIdServerIOHandlerIOOpenSSL)
 public:
  explicit TnyxIdServerIOHandlerIOOpenSSL(TComponent* AOwner = nullptr);
  ~TnyxIdServerIOHandlerIOOpenSSL() override;
  void BeforeDestruction() override;

  // 0 or below reads twice the processor count (written back).
  int32_t Threads();
  void SetThreads(int32_t AValue);
  int32_t WorkOpThreads() const;
  void SetWorkOpThreads(int32_t AValue);
  TIdExceptionThreadEvent OnException;
  int32_t HandshakeTimeOut = IdIOHandshakeTimeOutDefault;
  // Given to each session (TnyxFw_IOHandler_IO_OpenSSL::FirstInputTimeOut).
  int32_t FirstInputTimeOut = 0;

  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  void Listen(TIdSocketHandle* ASocket) override;
  void StopListening() override;
  void SetServer(TObject* AServer) override;
  using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
  void Shutdown() override;
  void SetScheduler(TIdScheduler* AScheduler) override;

  virtual TnyxFw_IO_Engine* CreateIOEngine() = 0;
  virtual TnyxFw_IOHandler_IO_OpenSSL* CreateClientIOHandler(TIdYarn* AYarn) = 0;
  // The engine, made and initialised on first use.
  virtual TnyxFw_IO_Engine* GetIOEngine();
  virtual void OnEngineException(TIdThread* AThread, const Exception& AException);
  virtual void DoException(TIdThread* AThread, const Exception& AException);

  // Without making it.
  TnyxFw_IO_Engine* IOEngine() const;
  TnyxFw_IO_ListeningSockets* ListeningSockets();
  // An accepted handler's server session, on this handler's options and
  // context: over memory buffers (AIO) or over its socket.
  void AttachSession(TnyxFw_IOHandler_IO_OpenSSL* AHandler, bool AIO);

 private:
  class TEngineHost;
  TOwned<TEngineHost> FHost;
};

}  // namespace nyx
