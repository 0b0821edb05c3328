// The client-side OpenSSL I/O handler (a client's, and one per connection
// a TLS server accepted) and the TLS options it takes. It starts in
// pass-through mode (plain TCP) and switches to TLS when told.
//
// Threads: a handler is used by its connection's thread; one other thread
// may write while it reads. A writer inside the session keeps it alive while
// the reading thread closes.
#pragma once

#include <memory>
#include <mutex>

#include "toolkit/nyxIdSSL.h"
#include "toolkit/nyxIdSSLOpenSSLSession.h"

namespace nyx {

using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* sender)>;

class TIdSSLOptions : public TPersistent {
  NYX_CLASSNAME(TIdSSLOptions)
 public:
  String RootCertFile, CertFile, KeyFile, DHParamsFile;
  TIdSSLVersion Method() const { return fMethod; }
  void SetMethod(TIdSSLVersion value);
  TIdSSLVersions SSLVersions() const { return fSSLVersions; }
  void SetSSLVersions(TIdSSLVersions value);
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  String VerifyDirs, CipherList;

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TIdSSLVersion fMethod = sslvTLSv1;
  TIdSSLVersions fSSLVersions{sslvTLSv1};
};

class TIdSSLOptions_Internal : public TIdSSLOptions {
  NYX_CLASSNAME(TIdSSLOptions_Internal)
 public:
  TObject* Parent = nullptr;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public TIdSSLOpenSSLEvents {
  NYX_CLASSNAME(TIdSSLIOHandlerSocketOpenSSL)
 public:
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* owner = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  void Open() override;
  void Close() override;
  void AfterAccept() override;
  bool Readable(int32_t msec = IdTimeoutDefault) override;
  void SetPassThrough(bool value) override;
  TIdSSLIOHandlerSocketBase* Clone() override;
  void StartSSL() override;

  TIdSSLOptions* SSLOptions() const { return fxSSLOptions; }
  // Shares options the caller keeps alive (an accepting server's).
  void UseSharedSSLOptions(TIdSSLOptions* options);
  TIdSSLSocket* SSLSocket() const { return fSSLSocket.get(); }
  void SetSSLSocket(TIdSSLSocket* value);
  TIdSSLContext* SSLContext() const { return fSSLContext; }
  // A context this handler borrows (nullptr drops it); the owner frees it.
  void SetSSLContext(TIdSSLContext* value);
  TStrings* ALPNProtocols();
  void SetALPNProtocols(const TStrings* value);
  bool SSL_HandShake() const { return fSSLSocket && fSSLSocket->IOSSL_HandShake(); }
  String GetALPNProtocol() const;
  String GetSSLVersion() const;

  TIOHandlerNotify OnBeforeConnect;

  virtual void DoBeforeConnect();
  virtual void OpenTLSConnection();
  virtual bool FeedHandshakeBytes(const TIdBytes& bytes);
  TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() override { return this; }

 protected:
  TObject* EventSender() override { return this; }
  void ConnectToHost() override;
  int32_t ReadDataFromTLS(std::span<uint8_t> buffer) override;
  int32_t WriteDataToTLS(TIdByteSpan bytes) override;
  int32_t CheckForSocketError(int32_t result) override;
  [[noreturn]] void RaiseSocketError(int32_t errorCode) override;
  void InitClientContext();
  void FreeSSLObjects();
  std::shared_ptr<TIdSSLSocket> CurrentSocket();

 private:
  TIdSSLContext* fSSLContext = nullptr;
  bool FOwnsSSLContext = false;  // made by InitClientContext, else borrowed
  TIdSSLOptions* fxSSLOptions = nullptr;  // owned when it is FOwnOptions
  TOwned<TIdSSLOptions_Internal> FOwnOptions;
  // Shared with a writer on another thread that is inside it while the
  // reading thread closes.
  std::shared_ptr<TIdSSLSocket> fSSLSocket;
  std::mutex FSocketLock;  // guards the pointer
  bool fSSLLayerClosed = true;
  TOwned<TStringList> FALPNProtocols;
};

// Copies a handler's settings into a context (the ALPN list is the caller's).
void CopySSLOptionsToContext(const TIdSSLOptions& options, TIdSSLContext& context);

}  // namespace nyx
