// TnyxIdSSLIOHandlerSocketSChannel: the client I/O handler of the SChannel
// engine. SChannel does not exist on this system: the handler connects (and
// negotiates its transparent proxy) in plain text like any TLS handler, and
// starting TLS raises SChannelError "SChannel initialization error: not
// available on this system", after which the handler is closed.
//
// One thread at a time, as every I/O handler.
#pragma once

#include "platform/Owned.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdSSL.h"
#include "toolkit/nyxSSL_SChannel.h"

namespace nyx {

class TnyxIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
  NYX_CLASSNAME(TnyxIdSSLIOHandlerSocketSChannel)
 public:
  explicit TnyxIdSSLIOHandlerSocketSChannel(TComponent* aOwner = nullptr);

  std::function<void(TObject* aSender)> OnCredentials;
  TStrings* ALPNProtocols();
  TnyxSChannelCertificate* Certificate() const { return FCertificate.get(); }
  void SetCertificate(const TnyxSChannelCertificate& aValue) { FCertificate->Assign(&aValue); }
  String CipherList;
  TwsTLSVersions TLSVersion = tls1_0;

  String GetALPNProtocol() const { return SChannelGetALPNProtocol(FSSL); }
  TnyxSChannelConnectionInfo* GetInfo() const { return SChannelGetConnectionInfo(FSSL); }

  void SetPassThrough(bool aValue) override;
  void StartSSL() override;
  void Close() override;
  bool Connected() override;
  TIdSSLIOHandlerSocketBase* Clone() override { return new TnyxIdSSLIOHandlerSocketSChannel(); }

 protected:
  void ConnectToHost() override;
  int32_t ReadDataFromTLS(std::span<uint8_t> aBuffer) override;
  int32_t WriteDataToTLS(TIdByteSpan aBytes) override;

 private:
  void OpenSession();

  std::unique_ptr<TStringList> FALPNProtocols;
  TSSLInfo* FSSL = nullptr;
  TOwned<TnyxSChannelCertificate> FCertificate;
};

}  // namespace nyx
