/*
 * Builds one server TLS context and lends it to the handler of each accepted connection. The
 * constructor installs the factory for those handlers, Init turns the options and events into the
 * context, and Accept requires that context. Shutdown drops it, so Init must run again before more
 * connections are accepted. The Make methods start from a copy of the options instead of sharing
 * them.
 */
#include "toolkit/nyxIdSSLOpenSSLServerIOHandler.h"

namespace nyx {

// ---- server handler --------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* owner) : TIdServerIOHandlerSSLBase(owner) {
  FOptions.reset(new TIdSSLOptions_Internal);
  FOptions->Parent = this;
  // Accepted sockets get a handler in plain mode that shares this
  // handler's options and context; TLS starts when PassThrough goes false,
  // on the connection's own thread.
  IOHandlerSocketClass = [this](TComponent*) -> TIdIOHandlerSocket* {
    Assert(fSSLContext != nullptr, "TIdServerIOHandlerSSLOpenSSL: not initialised");
    auto* h = new TIdSSLIOHandlerSocketOpenSSL;
    h->UseSharedSSLOptions(FOptions.get());
    h->SetIsPeer(true);
    auto* socket = new TIdSSLSocket(this);
    // Looks the event up when the callback runs, so a later assignment still counts; with none
    // set, chosen stays as it came.
    socket->OnALPNSelect = [this](TObject*, TStrings* offered, String& chosen) {
      if (OnALPNSelect) OnALPNSelect(this, offered, chosen);
    };
    h->SetSSLSocket(socket);
    h->SetSSLContext(fSSLContext.get());
    return h;
  };
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

void TIdServerIOHandlerSSLOpenSSL::Init() {
  Assert(fSSLContext == nullptr, "TIdServerIOHandlerSSLOpenSSL: context exists");
  // Held locally until built: if BuildContext throws, fSSLContext stays null and Init can be
  // called again.
  TOwned<TIdSSLContext> context(new TIdSSLContext);
  context->Parent = this;
  CopySSLOptionsToContext(*FOptions, *context);
  // Both flags are taken here, so an event assigned after Init does not change them.
  context->VerifyOn = bool(OnVerifyPeer);
  context->StatusInfoOn = bool(OnStatusInfo) || bool(OnStatusInfoEx);
  context->BuildContext(sslCtxServer);
  fSSLContext = std::move(context);
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
  fSSLContext.reset();
  TIdServerIOHandlerSSLBase::Shutdown();
}

TIdIOHandler* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                                   TIdYarn* AYarn) {
  Assert(ASocket != nullptr && fSSLContext != nullptr, "TIdServerIOHandlerSSLOpenSSL: not listening");
  return TIdServerIOHandlerSSLBase::Accept(ASocket, AListenerThread, AYarn);
}

TIdSSLIOHandlerSocketOpenSSL* TIdServerIOHandlerSSLOpenSSL::NewPassThroughHandler() {
  auto* h = new TIdSSLIOHandlerSocketOpenSSL;
  h->SSLOptions()->Assign(FOptions.get());
  h->OnGetPassword = [this](String& password) { DoGetPassword(password); };
  // Copied as it is now, unlike OnGetPassword, which calls back into this object.
  h->OnGetPasswordEx = OnGetPasswordEx;
  return h;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() { return NewPassThroughHandler(); }

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
  TIdSSLIOHandlerSocketOpenSSL* h = NewPassThroughHandler();
  h->SetIsPeer(true);
  // Changes only this handler's copy; FOptions keeps its mode.
  h->SSLOptions()->Mode = sslmBoth;
  // Null before Init; MakeFTPSvrPasv sets no context at all.
  h->SetSSLContext(fSSLContext.get());
  return h;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
  TIdSSLIOHandlerSocketOpenSSL* h = NewPassThroughHandler();
  h->SetIsPeer(true);
  h->SSLOptions()->Mode = sslmBoth;
  return h;
}

}  // namespace nyx
