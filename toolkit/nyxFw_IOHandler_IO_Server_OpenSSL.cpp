/*
 * Joins a TLS server handler to a plain engine handler kept inside it. Threads, scheduler,
 * listening and engine calls are forwarded to that inner host, which calls back here for the
 * engine, connection handlers, listening sockets and exceptions. Engine connections get their
 * session from the listening socket through AttachSession over memory buffers, while Accept
 * attaches one that works on the socket itself. Both use this handler's options and context, so
 * the host must shut down before the base class does.
 */
#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL.h"

namespace nyx {

// The plain engine server handler, making this handler's kinds.
class TnyxIdServerIOHandlerIOOpenSSL::TEngineHost : public TnyxIdServerIOHandlerIO {
 public:
  // The outer handler owns this host, so the bare back pointer stays valid for the host's life.
  explicit TEngineHost(TnyxIdServerIOHandlerIOOpenSSL* AOuter) : TnyxIdServerIOHandlerIO(nullptr), FOuter(AOuter) {}

  TnyxFw_IO_Engine* CreateIOEngine() override { return FOuter->CreateIOEngine(); }
  TIdIOHandlerSocket* CreateClientIOHandler(TIdYarn* AYarn) override { return FOuter->CreateClientIOHandler(AYarn); }
  void OnEngineException(TIdThread* AThread, const Exception& AException) override {
    FOuter->OnEngineException(AThread, AException);
  }

 protected:
  TnyxFw_IO_ListeningSockets* CreateListeningSockets() override {
    return new TnyxFw_IO_ListeningSockets_OpenSSL(FOuter);
  }

 private:
  TnyxIdServerIOHandlerIOOpenSSL* FOuter;
};

TnyxIdServerIOHandlerIOOpenSSL::TnyxIdServerIOHandlerIOOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLOpenSSL(AOwner), FHost(new TEngineHost(this)) {}

TnyxIdServerIOHandlerIOOpenSSL::~TnyxIdServerIOHandlerIOOpenSSL() = default;

void TnyxIdServerIOHandlerIOOpenSSL::BeforeDestruction() {
  // The engine and its connections go before the context they share.
  FHost.reset();
  TIdServerIOHandlerSSLOpenSSL::BeforeDestruction();
}

int32_t TnyxIdServerIOHandlerIOOpenSSL::Threads() { return FHost->Threads(); }
void TnyxIdServerIOHandlerIOOpenSSL::SetThreads(int32_t AValue) { FHost->SetThreads(AValue); }
int32_t TnyxIdServerIOHandlerIOOpenSSL::WorkOpThreads() const { return FHost->WorkOpThreads(); }
void TnyxIdServerIOHandlerIOOpenSSL::SetWorkOpThreads(int32_t AValue) { FHost->SetWorkOpThreads(AValue); }
TnyxFw_IO_Engine* TnyxIdServerIOHandlerIOOpenSSL::IOEngine() const { return FHost->IOEngine(); }
TnyxFw_IO_ListeningSockets* TnyxIdServerIOHandlerIOOpenSSL::ListeningSockets() { return FHost->ListeningSockets(); }
TnyxFw_IO_Engine* TnyxIdServerIOHandlerIOOpenSSL::GetIOEngine() { return FHost->GetIOEngine(); }

void TnyxIdServerIOHandlerIOOpenSSL::SetScheduler(TIdScheduler* AScheduler) {
  // The host goes first: if it refuses the scheduler, the base class keeps its old one.
  FHost->SetScheduler(AScheduler);  // raises for a scheduler of another kind
  TIdServerIOHandlerSSLOpenSSL::SetScheduler(AScheduler);
}

void TnyxIdServerIOHandlerIOOpenSSL::SetServer(TObject* AServer) {
  TIdServerIOHandlerSSLOpenSSL::SetServer(AServer);
  FHost->SetServer(AServer);
}

void TnyxIdServerIOHandlerIOOpenSSL::Listen(TIdSocketHandle* ASocket) { FHost->Listen(ASocket); }

void TnyxIdServerIOHandlerIOOpenSSL::StopListening() {
  TIdServerIOHandlerSSLOpenSSL::StopListening();
  FHost->StopListening();
}

void TnyxIdServerIOHandlerIOOpenSSL::Shutdown() {
  // Connections on the engine use the shared context, so they are shut down before the base class
  // frees it.
  FHost->Shutdown();
  TIdServerIOHandlerSSLOpenSSL::Shutdown();
}

void TnyxIdServerIOHandlerIOOpenSSL::OnEngineException(TIdThread* AThread, const Exception& AException) {
  DoException(AThread, AException);
}

void TnyxIdServerIOHandlerIOOpenSSL::DoException(TIdThread* AThread, const Exception& AException) {
  // With no event assigned, the exception is dropped here.
  if (OnException) OnException(AThread, AException);
}

// Gives a handler its settings and session. The two time-outs are copied, so changing them later
// affects only connections attached afterwards.
void TnyxIdServerIOHandlerIOOpenSSL::AttachSession(TnyxFw_IOHandler_IO_OpenSSL* AHandler, bool AIO) {
  AHandler->UseSharedSSLOptions(SSLOptions());
  AHandler->SetIsPeer(true);
  AHandler->HandshakeTimeOut = HandshakeTimeOut;
  AHandler->FirstInputTimeOut = FirstInputTimeOut;
  auto* session = new TIdSSLSocket(this);
  session->SetIO(AIO);
  // The events hold a bare pointer to the handler, so the session must not fire them once the
  // handler is gone.
  if (AIO) {
    // The session's records and the plaintext that came with the end of
    // the handshake go to the connection's handler.
    session->OnSSLIO_HandShake = [AHandler](TObject* s, const TIdBytes& b) { AHandler->OnSSLIO_HandShake(s, b); };
    session->OnSSLIO_Read = [AHandler](TObject* s, const TIdBytes& b) { AHandler->OnSSLIO_Read(s, b); };
    session->OnSSLIO_Write = [AHandler](TObject* s, const TIdBytes& b) { AHandler->OnSSLIO_Write(s, b); };
  }
  // OnALPNSelect is looked up when the peer's offer arrives, so it may be assigned after the
  // session is made. Its sender is the session in memory-buffer mode and this server handler
  // otherwise; without an event, the choice stays as it came.
  session->OnALPNSelect = [this, AIO](TObject* s, TStrings* offered, String& chosen) {
    if (OnALPNSelect) OnALPNSelect(AIO ? s : this, offered, chosen);
  };
  AHandler->SetSSLSocket(session);
  AHandler->SetSSLContext(SSLContext());
}

TIdIOHandler* TnyxIdServerIOHandlerIOOpenSSL::MakeClientIOHandler(TIdYarn* AYarn) {
  // Frees the handler if a later step raises; release() then hands it to the caller.
  TOwned<TnyxFw_IOHandler_IO_OpenSSL> handler(CreateClientIOHandler(AYarn));
  handler->SetPassThrough(true);
  // These options are a copy, unlike the shared ones AttachSession gives to accepted connections.
  handler->SSLOptions()->Assign(SSLOptions());
  handler->OnGetPassword = [this](String& password) { DoGetPassword(password); };
  handler->OnGetPasswordEx = OnGetPasswordEx;
  return handler.release();
}

TIdIOHandler* TnyxIdServerIOHandlerIOOpenSSL::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                                     TIdYarn* AYarn) {
  Assert(ASocket != nullptr && SSLContext() != nullptr, "TnyxIdServerIOHandlerIOOpenSSL: not listening");
  TIdIOHandler* accepted = FHost->Accept(ASocket, AListenerThread, AYarn);
  // A null result from the host and a handler of another kind both end in the null return below.
  auto* handler = dynamic_cast<TnyxFw_IOHandler_IO_OpenSSL*>(accepted);
  if (handler == nullptr) {
    TObject::Free(accepted);
    return nullptr;
  }
  try {
    AttachSession(handler, false);
  } catch (...) {
    // The caller gets no pointer when this raises, so the handler is freed here.
    handler->Free();
    throw;
  }
  return handler;
}

}  // namespace nyx
