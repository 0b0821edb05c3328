// The OpenSSL I/O handler of a TCP server's listening side: owner of the
// server context that every accepted connection's handler shares. Accepted
// sockets get a handler in pass-through mode; TLS starts on the
// connection's own thread when it sets PassThrough false.
#pragma once

#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"

namespace nyx {

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public TIdSSLOpenSSLEvents {
  NYX_CLASSNAME(TIdServerIOHandlerSSLOpenSSL)
 public:
  explicit TIdServerIOHandlerSSLOpenSSL(TComponent* owner = nullptr);
  ~TIdServerIOHandlerSSLOpenSSL() override;

  void Init() override;
  void Shutdown() override;
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;
  using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
  TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
  TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;

  TIdSSLOptions* SSLOptions() const { return FOptions.get(); }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
  bool IO = false;

  TALPNSelectEvent OnALPNSelect;
  TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() override { return nullptr; }

 protected:
  TObject* EventSender() override { return this; }

 private:
  TIdSSLIOHandlerSocketOpenSSL* NewPassThroughHandler();
  TOwned<TIdSSLOptions_Internal> FOptions;
  TOwned<TIdSSLContext> fSSLContext;
};

}  // namespace nyx
