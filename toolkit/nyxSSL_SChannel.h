// The SChannel TLS client engine. SChannel is the Windows security provider;
// it does not exist on this system. The engine's interface is kept so that
// code selecting it compiles, and every session fails to open with the
// provider reported absent: SChannelOpenSession returns null and
// SChannelLastError() is RSSChannelNotAvailable. There is no emulation over
// OpenSSL (use the OpenSSL handler for TLS).
//
// No state is shared between calls; any thread.
#pragma once

#include <memory>

#include "platform/Objects.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

inline constexpr const char* RSSChannelNotAvailable = "not available on this system";
inline constexpr const char* RSSChannelInitError = "SChannel initialization error: ";

// Raised by the handler when a session cannot open; CertStatus holds the
// certificate-chain status where the provider gave one (0 here).
class SChannelError : public Exception {
 public:
  using Exception::Exception;
  SChannelError(const String& aMessage, uint32_t aCertStatus) : Exception(aMessage), CertStatus(aCertStatus) {}
  static constexpr const char* StaticClassName() { return "SChannelError"; }
  String ClassName() const override { return "SChannelError"; }
  uint32_t CertStatus = 0;
};

class TnyxSChannelCertificate : public TPersistent {
  NYX_CLASSNAME(TnyxSChannelCertificate)
 public:
  String CertFilePassword;
  String CertHash;
  String CertFile;
  TnyxSChannelCertStoreName CertStoreName = scsnMY;
  TnyxSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  bool VerifyCertificate = false;
  void Assign(const TPersistent* aSource) override;
};

class TnyxSChannelConnectionInfo : public TObject {
  NYX_CLASSNAME(TnyxSChannelConnectionInfo)
 public:
  TwsTLSVersions Protocol = tlsUndefined;
  String Cipher;
  String Hash;
  String Exchange;
  uint32_t CiperStrength = 0;
  uint32_t HashStrength = 0;
  uint32_t ExchangeStrength = 0;
  uint32_t CipherId = 0;
  uint32_t HashId = 0;
  uint32_t ExchangeId = 0;
};

// The whole of a file or the rest of a stream in memory, as the provider's
// certificate import takes it (a PFX file's bytes). Each load replaces what
// was held; a load that raises leaves it unchanged. A local file is read
// as a whole, so this is for files the application names, not for input
// from the network.
class TnyxSChannelStream : public TObject {
  NYX_CLASSNAME(TnyxSChannelStream)
 public:
  // Valid until the next load; nullptr while empty.
  const uint8_t* Data() const { return FData.empty() ? nullptr : FData.data(); }
  int64_t DataSize() const { return int64_t(FData.size()); }
  // Opens the file read-only; EFOpenError when it cannot be opened.
  void LoadFromFile(const String& aFileName);
  // The bytes from the stream's position to its end; the stream is left at
  // its end.
  void LoadFromStream(TStream& aStream);

 private:
  TIdBytes FData;
};

// One session; never made here.
struct TSSLInfo;

using TSChannelCredentialsCallBack = void (*)(void* aUserData);

// Null: the provider is absent (SChannelLastError says so).
TSSLInfo* SChannelOpenSession(uintptr_t aSocket, const TnyxSChannelCertificate& aCertificate,
                              const String& aServerName, const String& aCipherList, const TStrings* aALPNProtocols,
                              TwsTLSVersions aVersion);
void SChannelSetCredentialsHandler(TSSLInfo* aSession, TSChannelCredentialsCallBack aCallBack, void* aUserData);
// -1: no session can exist.
int32_t SChannelRead(TSSLInfo* aSession, uint8_t* aBuffer, int32_t aSize);
int32_t SChannelWrite(TSSLInfo* aSession, const uint8_t* aBytes, int32_t aCount);
void SChannelCloseSession(TSSLInfo* aSession);
String SChannelGetALPNProtocol(TSSLInfo* aSession);
TnyxSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo* aSession);
String SChannelLastError();
uint32_t SChannelLastCertStatus();

}  // namespace nyx
